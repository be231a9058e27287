#!/usr/bin/python3
"""Printing from the real window (xvfb-run -a dbus-run-session -- desktop_print_test.py KUV_POS
KUV_CLOUD CERTS): the program runs beside its cloud service on the address it was built for, a
shop is registered through the gate, and the recovery sheet, a label sheet and a receipt are
printed through the window's print dialog to PDF files, read back with poppler's tools.

- The recovery sheet prints on one page with its QR code, and still shows the code on screen.
- A label sheet that starts in the last cell and holds two labels prints on two A4 pages, at
  real size from the corner: the two labels are exactly a row and column apart as the sheet
  lays them out.
- A receipt prints on one A4 page, its monospace text at 11 points, even after a label sheet
  whose print was cancelled.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk, GLib  # noqa: E402

import desktop_test as window  # noqa: E402

CLOUD_ADDRESS = ("127.0.0.1", 8443)
PASSWORD = "mot-de-passe-solide"
MM_PER_POINT = 25.4 / 72
PRINT_BUTTONS = ("Print", "Imprimer", "_Print", "_Imprimer")
CANCEL_BUTTONS = ("Cancel", "Annuler", "_Cancel", "_Annuler")
PRINT_TO_FILE = ("Print to File", "Imprimer dans un fichier")


class Failure(window.Failure):
    pass


def attribute(node, name):
    """An attribute of a page element as the engine exposes it ("id", "tag")."""
    try:
        return node.get_attributes().get(name)
    except (GLib.Error, TypeError):
        return None


def find(process, what, matches):
    """Waits for the first accessible object of the program for which matches(node) holds."""
    def probe():
        application = window.application_of(process.pid)
        if application is None:
            return None
        return next((node for node in window.nodes(application) if matches(node)), None)
    return window.wait_for(what, probe, [process])


def wait_element(process, ident):
    """The page element with that id, once it is shown."""
    return find(process, "#" + ident, lambda node: attribute(node, "id") == ident)


def press(process, ident):
    Atspi.Action.do_action(wait_element(process, ident), 0)


# The keys of Xvfb's keyboard, by X key code.
CONTROL_KEY = 37
A_KEY = 38


def type_text(process, node, text):
    """Replaces what the field holds, typed as a keyboard would so that the page hears every key."""
    window.wait_for("the focus", lambda: Atspi.Component.grab_focus(node) or
                    node.get_state_set().contains(Atspi.StateType.FOCUSED), [process])
    Atspi.generate_keyboard_event(CONTROL_KEY, None, Atspi.KeySynthType.PRESS)
    Atspi.generate_keyboard_event(A_KEY, None, Atspi.KeySynthType.PRESSRELEASE)
    Atspi.generate_keyboard_event(CONTROL_KEY, None, Atspi.KeySynthType.RELEASE)
    Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
    # A password field reads back as one bullet a character.
    shown = lambda: window.text_of(node)  # noqa: E731
    window.wait_for("the typed text", lambda: shown() == text or shown() == "•" * len(text),
                    [process])


def fill(process, ident, text):
    type_text(process, wait_element(process, ident), text)


def field_named(process, label):
    """The entry of the page whose label begins with the text."""
    return find(process, "field " + label, lambda node: window.role_of(node) == Atspi.Role.ENTRY
                and window.name_of(node).startswith(label))


def button_named(process, names):
    return find(process, "button " + " or ".join(names),
                lambda node: window.role_of(node) == Atspi.Role.PUSH_BUTTON
                and window.name_of(node) in names)


def print_dialog_to_file(process, home, name):
    """Prints through the window's print dialog to the file printer; returns the PDF."""
    cell = find(process, "the print dialog's file printer",
                lambda node: window.role_of(node) == Atspi.Role.TABLE_CELL
                and window.name_of(node) in PRINT_TO_FILE)
    table = cell.get_parent()
    row = Atspi.Table.get_row_at_index(table, cell.get_index_in_parent())
    Atspi.Table.add_row_selection(table, row)
    button = button_named(process, PRINT_BUTTONS)
    window.wait_for("the print button enabled",
                    lambda: button.get_state_set().contains(Atspi.StateType.SENSITIVE), [process])
    Atspi.Action.do_action(button, 0)
    output = os.path.join(home, "output.pdf")

    def written():
        if not os.path.exists(output):
            return False
        # The file is complete once poppler reads it.
        return subprocess.run(["pdfinfo", output], capture_output=True).returncode == 0
    window.wait_for("the printed " + name, written, [process])
    kept = os.path.join(home, name + ".pdf")
    shutil.move(output, kept)
    return kept


def cancel_print_dialog(process):
    Atspi.Action.do_action(button_named(process, CANCEL_BUTTONS), 0)


def page_count(pdf):
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))


def page_size_mm(pdf):
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    width, height = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", info, re.M).groups()
    return float(width) * MM_PER_POINT, float(height) * MM_PER_POINT


def dark_box_mm(pdf, page, folder):
    """The box around every dark pixel of a page, in millimetres from its top left corner."""
    prefix = os.path.join(folder, "page")
    dpi = 150
    subprocess.run(["pdftoppm", "-r", str(dpi), "-gray", "-f", str(page), "-l", str(page), pdf,
                    prefix], check=True)
    path = next(os.path.join(folder, f) for f in sorted(os.listdir(folder))
                if f.startswith("page") and f.endswith(".pgm"))
    with open(path, "rb") as stream:
        data = stream.read()
    os.remove(path)
    magic, size, depth, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    xs, ys = [], []
    for y in range(height):
        row = pixels[y * width:(y + 1) * width]
        dark = [x for x, value in enumerate(row) if value < 128]
        if dark:
            xs += (dark[0], dark[-1])
            ys.append(y)
    if not xs:
        return None
    to_mm = 25.4 / dpi
    return (min(xs) * to_mm, min(ys) * to_mm, (max(xs) + 1) * to_mm, (max(ys) + 1) * to_mm)


def images(pdf):
    listing = subprocess.run(["pdfimages", "-list", pdf], capture_output=True, text=True,
                             check=True).stdout.splitlines()[2:]
    return [line.split() for line in listing if line.strip()]


def words(pdf):
    """Every word of the PDF with its box in points: (text, x_min, y_min, x_max, y_max)."""
    html = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True, text=True,
                          check=True).stdout
    found = []
    for match in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" '
                             r'yMax="([\d.]+)">([^<]*)</word>', html):
        x_min, y_min, x_max, y_max = map(float, match.groups()[:4])
        found.append((match.group(5), x_min, y_min, x_max, y_max))
    return found


def dark_pixels_shown(node):
    """How many nearly black pixels the screen shows inside the element."""
    box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
    shown = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), box.x, box.y, box.width,
                                       box.height)
    if shown is None:
        return 0
    pixels, stride, channels = shown.get_pixels(), shown.get_rowstride(), shown.get_n_channels()
    return sum(1 for y in range(shown.get_height()) for x in range(shown.get_width())
               if max(pixels[y * stride + x * channels:y * stride + x * channels + 3]) < 64)


def expect_near(what, value, expected, tolerance):
    if abs(value - expected) > tolerance:
        raise Failure(f"{what}: {value:.2f} where {expected:.2f} was expected")


def cloud_listening():
    with socket.socket() as probe:
        return probe.connect_ex(CLOUD_ADDRESS) == 0


def wait_port_free_then_serve(cloud_command, folder):
    # The address is one per machine: another run of this test may hold it for a while.
    window.wait_for("%s:%d free" % CLOUD_ADDRESS, lambda: not cloud_listening(), [])
    cloud = subprocess.Popen(cloud_command, stdout=open(os.path.join(folder, "cloud.out"), "w"),
                             stderr=open(os.path.join(folder, "cloud.err"), "w"))
    window.wait_for("the cloud service listening", cloud_listening, [cloud])
    return cloud


def register(process):
    press(process, "modeRegister")
    fill(process, "shopTitle", "Chez Awa")
    fill(process, "owner", "Awa")
    fill(process, "shopPhone", "770000001")
    fill(process, "pass", PASSWORD)
    fill(process, "confirmPass", PASSWORD)
    press(process, "enter")


def check_recovery_sheet(process, home, folder):
    code = window.text_of(wait_element(process, "recCodeText"))
    press(process, "recPrint")
    pdf = print_dialog_to_file(process, home, "fiche")
    if page_count(pdf) != 1:
        raise Failure(f"the recovery sheet printed on {page_count(pdf)} pages")
    if not any(code in text for text, *_ in words(pdf)):
        raise Failure("the printed recovery sheet lacks its code " + code)
    qr = [image for image in images(pdf) if image[3:5] == ["520", "520"]]
    if len(qr) != 1:
        raise Failure(f"the printed recovery sheet holds no QR image: {images(pdf)}")
    # Printing done, the sheet on screen still shows its QR: some 320 pixels square, half of them
    # black, where the sheet's text alone darkens a few thousand.
    sheet = wait_element(process, "recoverySheetDialog")
    window.wait_for("the QR on screen after printing", lambda: dark_pixels_shown(sheet) > 25000,
                    [process])
    press(process, "recDone")


def add_product(process):
    press(process, "fabAdd")
    for label, text in (("Nom du produit", "Savon"), ("Référence unique", "SAV"),
                        ("Coût unitaire", "100"), ("Prix de vente", "150"),
                        ("Quantité initiale", "12")):
        type_text(process, field_named(process, label), text)
    press(process, "formSave")
    window.wait_for("the product in the list",
                    lambda: window.window_showing(process.pid, "Savon"), [process])


def check_label_sheet(process, home, folder):
    press(process, "labelsOpen")
    wait_element(process, "labelGenerate")
    press(process, "labelGenerate")
    for ident, text in (("labelCopies", "2"), ("labelFirst", "24")):
        fill(process, ident, text)
    press(process, "labelPrint")
    pdf = print_dialog_to_file(process, home, "etiquettes")
    if page_count(pdf) != 2:
        raise Failure(f"two labels from the last cell printed on {page_count(pdf)} pages")
    width, height = page_size_mm(pdf)
    expect_near("the label sheet's width in mm", width, 210, 0.5)
    expect_near("the label sheet's height in mm", height, 297, 0.5)
    last_cell = dark_box_mm(pdf, 1, folder)
    first_cell = dark_box_mm(pdf, 2, folder)
    if last_cell is None or first_cell is None:
        raise Failure("a page of the label sheet is blank")
    # Centred in their cells, the two labels are two columns and seven rows apart.
    centre = lambda box: ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)  # noqa: E731
    (x1, y1), (x2, y2) = centre(last_cell), centre(first_cell)
    expect_near("the columns between the two labels, in mm", x1 - x2, 2 * (63.5 + 2.5), 0.6)
    expect_near("the rows between the two labels, in mm", y1 - y2, 7 * 33.9, 0.6)
    # The first cell is where the sheet places it: 7.25 mm from the left, 12.9 mm from the top.
    expect_near("the first cell's centre from the left, in mm", x2, 7.25 + 63.5 / 2, 0.6)
    expect_near("the first cell's centre from the top, in mm", y2, 12.9 + 33.9 / 2, 0.6)
    # A print cancelled in the dialog puts the page back as a print does: the receipt printed
    # next is the receipt, not this sheet.
    press(process, "labelPrint")
    cancel_print_dialog(process)
    press(process, "labelsClose")


def element_with(process, tag, text):
    """The first page element of that tag whose text or name holds the text."""
    return find(process, f"<{tag}> {text}", lambda node: attribute(node, "tag") == tag and (
        text in window.text_of(node) or text in window.name_of(node)))


def sell_one(process):
    Atspi.Action.do_action(element_with(process, "button", "Caisse"), 0)
    fill(process, "lookup", "SAV")
    Atspi.Action.do_action(element_with(process, "button", "Savon"), 0)
    fill(process, "cash", "200")
    window.wait_for("the sale ready",
                    lambda: wait_element(process, "payBtn").get_state_set().contains(
                        Atspi.StateType.SENSITIVE), [process])
    press(process, "payBtn")
    Atspi.Action.do_action(element_with(process, "button", "Valider la vente"), 0)


def check_receipt(process, home, folder):
    sell_one(process)
    Atspi.Action.do_action(element_with(process, "summary", "V-000001"), 0)
    Atspi.Action.do_action(element_with(process, "button", "Imprimer le reçu"), 0)
    pdf = print_dialog_to_file(process, home, "recu")
    if page_count(pdf) != 1:
        raise Failure(f"the receipt printed on {page_count(pdf)} pages")
    width, height = page_size_mm(pdf)
    expect_near("the receipt's page width in mm", width, 210, 0.5)
    # At real size the lines of 11 points are 1.3 × 11 points apart, and the text begins where
    # the receipt's own margin ends.
    tops = sorted({round(word[2], 2) for word in words(pdf)})
    if len(tops) < 5:
        raise Failure(f"the receipt has {len(tops)} lines of text")
    expect_near("the receipt's line pitch, in points", tops[1] - tops[0], 1.3 * 11, 0.1)
    first = min(word[1] for word in words(pdf))
    expect_near("the receipt's left margin, in mm", first * MM_PER_POINT, 18, 0.4)


def run(program, cloud_program, certs, folder):
    home = os.path.join(folder, "home")
    os.makedirs(home)
    env = window.program_environment(home)
    cloud = wait_port_free_then_serve(
        [cloud_program, "--listen", "%s:%d" % CLOUD_ADDRESS, "--cert",
         os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"), "--data",
         os.path.join(folder, "cloud.sqlite3")], folder)
    process = subprocess.Popen([program], env=env, cwd=home,
                               stdout=open(os.path.join(folder, "first.out"), "w"),
                               stderr=open(os.path.join(folder, "first.err"), "w"))
    try:
        window.wait_for("the window",
                        lambda: window.window_showing(process.pid, window.START_ANSWER), [process])
        register(process)
        check_recovery_sheet(process, home, folder)
        add_product(process)
        check_label_sheet(process, home, folder)
        check_receipt(process, home, folder)
    finally:
        window.stop(process)
        window.stop(cloud)
    report = window.sanitizer_report(window.read(os.path.join(folder, "first.err")))
    if report:
        raise Failure("the program's stderr has a sanitizer report: " + report)


def main():
    if len(sys.argv) != 4:
        print("usage: desktop_print_test.py KUV_POS KUV_CLOUD CERTS", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="kuv-print-", ignore_cleanup_errors=True) as folder:
        try:
            run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]),
                os.path.abspath(sys.argv[3]), folder)
        except window.Failure as failure:
            print("FAILED:", failure, file=sys.stderr)
            for name in ("first.err", "cloud.err"):
                path = os.path.join(folder, name)
                if os.path.exists(path):
                    print(f"--- {name}", file=sys.stderr)
                    print(window.read(path)[-4000:], file=sys.stderr)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
