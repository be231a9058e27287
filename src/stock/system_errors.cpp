/*
 * Turns operating system errors and SQLite result codes into French sentences to show the user.
 * Both functions switch on a number and build the text by joining fixed parts, so the arguments
 * must fit the grammar around them. Operating system failures end with the caller's own next step,
 * while most database ones end with a plain invitation to retry. No state is kept between calls.
 */
#include "stock/system_errors.hpp"

#include <sqlite3.h>

#include <cerrno>

namespace kuv {

namespace {

// The space inside each guillemet is part of the text, so callers add only the spaces outside.
std::string quoted(const std::filesystem::path& folder) {
  return "« " + folder.string() + " »";
}

}  // namespace

std::string file_failure_sentence(const std::error_code& error, const std::string& place,
                                  const std::filesystem::path& folder, const std::string& then) {
  // `then` follows "puis" and gets its full stop here, so it must come without one. ENOENT with
  // "dossier", /srv/kuv and "réessayez" gives "Le dossier « /srv/kuv » est introuvable. Vérifiez
  // qu’il existe, puis réessayez."
  const std::string subject = "Le " + place + " " + quoted(folder);
  switch (error.value()) {
    case ENOTDIR:
    case EEXIST:
      return subject +
             " ne peut pas être créé : un fichier porte le nom d’un de ses dossiers. Renommez ou "
             "déplacez ce fichier, puis " +
             then + ".";
    case EACCES:
    case EPERM:
      return subject + " n’est pas accessible en écriture. Donnez à votre compte le droit d’y "
                       "écrire, puis " +
             then + ".";
    case ENOSPC:
    case EDQUOT:
      return "Plus de place sur le disque du " + place + " " + quoted(folder) +
             ". Libérez de la place, puis " + then + ".";
    case EROFS:
      return subject + " est sur un disque en lecture seule. Utilisez un disque où l’on peut "
                       "écrire, puis " +
             then + ".";
    case ENOENT:
      return subject + " est introuvable. Vérifiez qu’il existe, puis " + then + ".";
    case EIO:
      return "Erreur de lecture ou d’écriture sur le disque du " + place + " " + quoted(folder) +
             ". Vérifiez le disque, puis " + then + ".";
    case ENAMETOOLONG:
      return "Le chemin du " + place + " " + quoted(folder) +
             " est trop long. Choisissez un dossier plus court, puis " + then + ".";
    default:
      return "Opération impossible dans le " + place + " " + quoted(folder) +
             ". Vérifiez ce dossier, puis " + then + ".";
  }
}

std::string engine_failure_sentence(int code, const std::string& message,
                                    const std::filesystem::path& folder) {
  // Carries its own leading space, so an empty folder drops out without leaving a double space.
  const std::string of_folder = folder.empty() ? "" : " du dossier " + quoted(folder);
  // The low byte is the primary code. An extended code such as SQLITE_IOERR_READ, 266, becomes 10,
  // which is SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_READONLY:
      // "Vérifiez les droits" needs a complement, hence a fallback when no folder is given.
      return "La base de données est en lecture seule. Vérifiez les droits" +
             (folder.empty() ? std::string(" de son dossier") : of_folder) + ", puis réessayez.";
    case SQLITE_FULL:
      return "Plus de place sur le disque" + of_folder + ". Libérez de la place, puis réessayez.";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "La base de données est occupée par un autre programme. Fermez-le, puis réessayez.";
    case SQLITE_CANTOPEN:
      return "La base de données" + of_folder +
             " ne peut pas être ouverte. Vérifiez ce dossier et ses droits, puis réessayez.";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "Accès refusé à la base de données" + of_folder +
             ". Vérifiez ses droits, puis réessayez.";
    case SQLITE_IOERR:
      return "Erreur de lecture ou d’écriture sur le disque" + of_folder +
             ". Vérifiez le disque, puis réessayez.";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "Base endommagée. Utilisez une sauvegarde.";
    default:
      return message;
  }
}

}  // namespace kuv
