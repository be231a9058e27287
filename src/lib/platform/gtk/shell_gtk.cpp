// The GTK 3 and WebKitGTK shell. Every GTK and WebKit call in this file runs on the thread of
// run_shell; the only thing other threads do here is queue an answer with g_idle_add.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "lib/platform/gtk/shell.hpp"
#include "lib/print_page.hpp"
#include "lib/web_assets.hpp"

// Made by glib-compile-resources from the files of ui/ (and the icon, when there is one).
extern "C" GResource* kuv_ui_get_resource(void);

namespace kuv::shell {

namespace {

using nlohmann::json;

const char* const kScheme = "kuv";
const char* const kPageOrigin = "kuv://app/";
const char* const kMessageHandler = "kuvShell";
const char* const kPagesPrefix = "/kuv/ui/";
const char* const kIconResource = "/kuv/icons/icon.png";
const char* const kUnknownCommand = "Commande inconnue.";
const char* const kBadRequest = "Requête invalide.";
const char* const kInternalFailure = "Service temporairement indisponible.";
const char* const kNoDisplay = "Affichage indisponible.";

// The page's side of the bridge, injected before any script of the page runs. Every answer
// arrives as the JSON text {"ok": value} or {"err": sentence}, so that a rejection carries the
// sentence itself and never an error object of the engine.
const char* const kBridgeScript = R"js((function () {
  'use strict';
  var channel = window.webkit.messageHandlers.kuvShell;
  function invoke(command, args) {
    var message;
    try {
      message = JSON.stringify({command: String(command), args: args === undefined ? {} : args});
    } catch (error) {
      return Promise.reject('Requête invalide.');
    }
    return channel.postMessage(message).then(function (text) {
      var answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    }, function () {
      throw 'Service temporairement indisponible.';
    });
  }
  Object.defineProperty(window, 'kuvShell', {value: Object.freeze({invoke: invoke})});
})();
)js";

// The size of the page's last @page rule that is in force, as the engine reads it back.
const char* const kPageSizeScript = R"js((function () {
  var size = '';
  for (var i = 0; i < document.styleSheets.length; i++) {
    var sheet = document.styleSheets[i];
    if (sheet.disabled) continue;
    for (var j = 0; j < sheet.cssRules.length; j++) {
      var rule = sheet.cssRules[j];
      if (rule.type === CSSRule.PAGE_RULE && rule.style.getPropertyValue('size')) {
        size = rule.style.getPropertyValue('size');
      }
    }
  }
  return size;
})())js";

// What the page hears when the print dialog closes without printing; after a print the engine
// says it itself, once the pages are done.
const char* const kPrintCancelledScript = "window.dispatchEvent(new Event('afterprint'));";

struct Shell {
  const app::AppConfig& config;
  ShellHooks hooks;
  GResource* assets = nullptr;
  WebKitWebContext* context = nullptr;
  int status = 0;
  bool printing = false;
};

// A promise of the page waiting for its answer, with the script context its value is made in.
// Both are released on the loop thread, wherever the last reference to them goes.
struct PageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
};

gboolean release_page_reply(gpointer data) {
  auto* page = static_cast<PageReply*>(data);
  webkit_script_message_reply_unref(page->reply);
  g_object_unref(page->context);
  delete page;
  return G_SOURCE_REMOVE;
}

struct Delivery {
  std::shared_ptr<PageReply> page;
  std::string text;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  JSCValue* value = jsc_value_new_string(delivery->page->context, delivery->text.c_str());
  webkit_script_message_reply_return_value(delivery->page->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

app::Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* raw =
      new PageReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  std::shared_ptr<PageReply> page(raw, [](PageReply* p) { g_idle_add(release_page_reply, p); });
  return [page](app::CommandResult result) {
    if (page->answered.exchange(true)) return;
    // The answer is already valid UTF-8 JSON text and a sentence is escaped with its invalid
    // bytes replaced, so the envelope never throws: the page always gets its reply.
    g_idle_add(deliver_answer, new Delivery{page, app::reply_envelope(result)});
  };
}

std::optional<json> read_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* raw = jsc_value_to_string(value);
  json message = json::parse(raw, nullptr, false);
  g_free(raw);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return std::nullopt;
  return message;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  app::Reply answer = make_reply(reply, jsc_value_get_context(value));
  try {
    std::optional<json> message = read_message(value);
    if (!message) {
      answer(std::unexpected(std::string(kBadRequest)));
      return TRUE;
    }
    const std::string command = (*message)["command"].get<std::string>();
    const json args = message->value("args", json::object());
    if (!shell->hooks.invoke(command, args, answer)) {
      answer(std::unexpected(std::string(kUnknownCommand)));
    }
  } catch (const std::exception&) {
    answer(std::unexpected(std::string(kInternalFailure)));
  }
  return TRUE;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Fichier introuvable");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Custom response headers replace the engine's own, so the Content-Type goes among them.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> file = app::asset_for_request_path(path != nullptr ? path : "");
  if (!file) return finish_not_found(request);
  const std::string resource = kPagesPrefix + *file;
  GBytes* bytes = g_resource_lookup_data(shell->assets, resource.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return finish_not_found(request);

  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);

  const std::string type = app::asset_content_type(*file);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              shell->config.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The view shows the program's own pages and nothing else: the bridge would be handed to any
// page it showed, and the page is meant to reach no network host.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && g_str_has_prefix(uri, kPageOrigin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The scanning screens read barcodes with the camera: a request for video alone is granted, and
// every other permission (microphone, location, notifications…) is refused.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_audio_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkPageSetup* page_setup_for(const std::optional<app::PrintPaper>& paper) {
  GtkPageSetup* setup = gtk_page_setup_new();
  if (paper) {
    GtkPaperSize* size = paper->standard_name.empty()
                             ? gtk_paper_size_new_custom("kuv-page", "Page", paper->width_mm,
                                                         paper->height_mm, GTK_UNIT_MM)
                             : gtk_paper_size_new(paper->standard_name.c_str());
    gtk_page_setup_set_paper_size(setup, size);
    gtk_paper_size_free(size);
    gtk_page_setup_set_orientation(
        setup, paper->landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
  }
  // The page places everything on the paper itself: a label sheet carries its own margins.
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_MM);
  return setup;
}

std::string page_size_text(WebKitWebView* view, GAsyncResult* result) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
  if (value == nullptr) return "";
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  g_object_unref(value);
  return text;
}

void print_on_page_size(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitWebView* view = WEBKIT_WEB_VIEW(source);
  // A page whose size cannot be read prints on the default paper, still without margins.
  GtkPageSetup* setup = page_setup_for(app::paper_of_page_size(page_size_text(view, result)));
  // The engine's own operation for the page's request prints without the page hearing that
  // printing ended; one of our own makes it say so when the pages are done.
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(setup);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_scale(settings, 100);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);

  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(
      operation, gtk_widget_is_toplevel(window) ? GTK_WINDOW(window) : nullptr);
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    webkit_web_view_evaluate_javascript(view, kPrintCancelledScript, -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  g_object_unref(operation);
  shell->printing = false;
}

// The page's print request. The engine would print it on the printer's default margins, shrunk
// to fit them: a label sheet would come out smaller than its labels and spill onto blank pages.
// The window prints it on the page's own paper instead, without margins, at its real size.
gboolean on_print_request(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // One dialog at a time: a second request while one is open is the same print asked twice.
  if (shell->printing) return TRUE;
  shell->printing = true;
  webkit_web_view_evaluate_javascript(view, kPageSizeScript, -1, nullptr, nullptr, nullptr,
                                      print_on_page_size, shell);
  return TRUE;
}

// The web view's data folder (local storage and caches) is named by the application identifier.
WebKitWebContext* make_web_context(Shell& shell) {
  const std::string& identifier = shell.config.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(context, kScheme, on_page_request, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
  return context;
}

GtkWidget* make_web_view(Shell& shell) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  const std::string pattern = std::string(kPageOrigin) + "*";
  const gchar* const allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                          TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(on_print_request), &shell);
  return view;
}

void set_window_icon(Shell& shell, GtkWindow* window) {
  GBytes* bytes =
      g_resource_lookup_data(shell.assets, kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return;
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (icon == nullptr) return;
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

GtkWidget* make_window(Shell& shell, GtkApplication* application) {
  const app::WindowConfig& config = shell.config.window;
  GtkWidget* widget = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  set_window_icon(shell, window);
  return widget;
}

void show_setup_failure(Shell& shell, GtkWindow* parent, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), shell.config.product_name.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::expected<void, std::string> run_setup(Shell& shell) {
  try {
    return shell.hooks.setup();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void on_activate(GtkApplication* application, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkWidget* window = make_window(*shell, application);
  GtkWidget* view = make_web_view(*shell);
  gtk_container_add(GTK_CONTAINER(window), view);

  std::expected<void, std::string> ready = run_setup(*shell);
  if (!ready) {
    shell->status = 1;
    show_setup_failure(*shell, GTK_WINDOW(window), ready.error());
    gtk_widget_destroy(window);
    return;
  }

  const std::string page = std::string(kPageOrigin) + shell->config.window.page;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  if (shell->config.window.visible) gtk_widget_show_all(window);
  if (shell->config.window.focused) gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int run_shell(const app::AppConfig& config, ShellHooks hooks) {
  g_set_prgname(config.package_name.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", config.product_name.c_str(), kNoDisplay);
    return 1;
  }

  Shell shell{config, std::move(hooks)};
  shell.assets = kuv_ui_get_resource();
  shell.context = make_web_context(shell);

  // Not unique on the session bus: a second copy must reach its own set-up, whose lock tells
  // the user that the program is already open, rather than hand its start to the first copy.
  GtkApplication* application =
      gtk_application_new(config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &shell);
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  g_object_unref(application);
  g_object_unref(shell.context);
  return status != 0 ? status : shell.status;
}

}  // namespace kuv::shell
