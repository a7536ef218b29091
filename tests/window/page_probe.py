#!/usr/bin/python3
"""Reads the application's window the way assistive technology does, through the accessibility bus
(AT-SPI): the native controls and the page's tree, which the web view exposes with its roles, names
and text. The window tests find the controls a user would click here and check what the page shows.

  page_probe.py dump                       every node as "role | name | text" (and " | description"
                                           when it has one)
  page_probe.py wait TEXT SECONDS          waits for a node whose name, text or description is
                                           exactly TEXT
  page_probe.py match REGEX SECONDS        waits for a node whose name or text matches REGEX whole;
                                           prints that name or text
  page_probe.py gone TEXT SECONDS          waits until no node's name or text is TEXT
  page_probe.py locate ROLE NAME SECONDS [WITHIN]
                                           waits for a showing, enabled control with that role and
                                           name (scrolling one out of view into it), below the node
                                           called WITHIN when given (a table row, a dialog); prints
                                           the screen point at its centre as "x y"; an entry is
                                           also found by its label alone
  page_probe.py checked NAME SECONDS       waits for a check box called NAME; exits 0 when it is
                                           ticked, 1 when not
  page_probe.py enabled ROLE NAME SECONDS  waits for a control with that role and name; exits 0
                                           when it is enabled, 1 when not
  page_probe.py disabled ROLE NAME SECONDS waits until a control with that role and name is there
                                           and disabled
  page_probe.py under NAME SECONDS         the names and text below the node called NAME, one a line
  page_probe.py follows LABEL REGEX SECONDS  waits until the first text after the node that says
                                           LABEL in any case (a figure after its term) matches
                                           REGEX; prints it
  page_probe.py scroll TEXT SECONDS        waits for a node that says TEXT and scrolls the page
                                           so that it shows at the top of the window
  page_probe.py catch TEXT WITHIN SECONDS COMMAND…
                                           waits for a node below the node called WITHIN that says
                                           TEXT, reading only that part of the page and often, so
                                           that a text shown for a moment only is seen; the moment
                                           it is, scrolls its parent to the top of the window
                                           and runs COMMAND (a screenshot) while it still shows
                                           TEXT; exits with its status, or 3 when TEXT was gone
                                           again before COMMAND

A wait that runs out prints the tree to standard error and exits 1.
"""

import os
import re
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

APPLICATION = "veltrano"
# A page is some hundreds of nodes; a deeper chain than this is a cycle in a broken tree.
MAX_DEPTH = 80

ACCESSIBLE = "org.a11y.atspi.Accessible"
COMPONENT = "org.a11y.atspi.Component"
TEXT = "org.a11y.atspi.Text"
NULL_PATH = "/org/a11y/atspi/null"
SCREEN = int(Atspi.CoordType.SCREEN)


class Bus:
    """The accessibility bus, spoken to directly: a read asks each process for what it holds in
    as few calls as it can, as every call costs the web process (which answers on its main thread)
    far more than the bytes it sends."""

    def __init__(self):
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address(), Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.owners = {}

    def call(self, bus, path, interface, method, args=None):
        reply = self.connection.call_sync(bus, path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                                          10000, None)
        return reply.unpack()

    def prop(self, bus, path, interface, name):
        return self.call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (interface, name)))[0]

    def calls(self, requests):
        """Sends the calls at once and waits for all the replies: ((bus, path, interface, method,
        args), …) to their replies, None for a call that failed."""
        replies, pending, loop = [None] * len(requests), [len(requests)], GLib.MainLoop()

        def done(connection, result, index):
            try:
                replies[index] = connection.call_finish(result).unpack()
            except GLib.Error:
                pass
            pending[0] -= 1
            if not pending[0]:
                loop.quit()

        for index, (bus, path, interface, method, args) in enumerate(requests):
            self.connection.call(bus, path, interface, method, args, None, Gio.DBusCallFlags.NONE, 10000, None,
                                 done, index)
        if requests:
            loop.run()
        return replies

    def ref(self, pair):
        """A node from its (bus name, path), under the bus's unique name, or None for the null node."""
        name, path = pair
        if not name or path == NULL_PATH:
            return None
        if not name.startswith(":"):
            if name not in self.owners:
                self.owners[name] = safe(lambda: self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "GetNameOwner",
                                                           GLib.Variant("(s)", (name,)))[0], name)
            name = self.owners[name]
        return Ref(self, name, path)


def address():
    """The accessibility bus's address, as the toolkit finds it."""
    if os.environ.get("AT_SPI_BUS_ADDRESS"):
        return os.environ["AT_SPI_BUS_ADDRESS"]
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None,
                              Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


class Ref:
    """One node on the bus; what it answers is read when asked."""

    def __init__(self, bus, name, path):
        self.bus, self.name, self.path = bus, name, path

    def __eq__(self, other):
        return isinstance(other, Ref) and (self.name, self.path) == (other.name, other.path)

    def __hash__(self):
        return hash((self.name, self.path))

    def call(self, interface, method, signature=None, *args):
        return self.bus.call(self.name, self.path, interface, method,
                             GLib.Variant(signature, args) if signature else None)

    def prop(self, name):
        return self.bus.prop(self.name, self.path, ACCESSIBLE, name)

    def role(self):
        return self.call(ACCESSIBLE, "GetRole")[0]

    def states(self):
        words = self.call(ACCESSIBLE, "GetState")[0]
        return sum(word << (32 * i) for i, word in enumerate(words))

    def has(self, state):
        return bool(safe(self.states, 0) >> int(state) & 1)

    def parent(self):
        return self.bus.ref(self.prop("Parent"))

    def children(self):
        found = self.call(ACCESSIBLE, "GetChildren")[0]
        if not found:
            # A node embedding another process's tree (the web view's) lists it by index only.
            count = self.prop("ChildCount")
            found = [safe(lambda: self.call(ACCESSIBLE, "GetChildAtIndex", "(i)", i)[0], ("", NULL_PATH))
                     for i in range(count)]
        return [child for child in map(self.bus.ref, found) if child is not None]

    def extents(self):
        x, y, width, height = self.call(COMPONENT, "GetExtents", "(u)", SCREEN)[0]
        return Box(x, y, width, height)

    def at_point(self, x, y):
        return self.bus.ref(self.call(COMPONENT, "GetAccessibleAtPoint", "(iiu)", x, y, SCREEN)[0])

    def scroll_to(self, how):
        return self.call(COMPONENT, "ScrollTo", "(u)", int(how))[0]

    def grab_focus(self):
        return self.call(COMPONENT, "GrabFocus")[0]


class Box:
    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height


class Node:
    def __init__(self, accessible, depth, role, name, text, description):
        self.accessible = accessible
        self.depth = depth
        self.role = role
        self.name = name or ""
        self.text = (text or "").replace("\ufffc", "").strip()
        # A control's state that its name leaves out (aria-describedby).
        self.description = description or ""

    @staticmethod
    def read(ref, depth):
        """The node as it is now, asked one question at a time."""
        interfaces = safe(lambda: ref.call(ACCESSIBLE, "GetInterfaces")[0], [])
        text = safe(lambda: ref.call(TEXT, "GetText", "(ii)", 0, -1)[0], "") if TEXT in interfaces else ""
        return Node(ref, depth, role_name(safe(ref.role, None)),
                    safe(lambda: ref.prop("Name"), ""), text,
                    safe(lambda: ref.prop("Description"), ""))

    def says(self, words):
        return words in (self.name, self.text, self.description)

    def named(self, name):
        """Whether the node is called NAME. A field inside its label is named by the label's whole
        text, its own value included: "Maximum size 2" for the field labelled "Maximum size"."""
        if self.name == name:
            return True
        full = f"{name} {self.text}" if self.text else name
        return self.role == "entry" and (self.name == full or self.name.startswith(full + " "))

    def line(self):
        extra = f" | {self.description}" if self.description else ""
        return "  " * self.depth + f"{self.role} | {self.name} | {self.text}{extra}"


def role_name(role):
    if role is None:
        return ""
    try:
        return Atspi.role_get_name(Atspi.Role(role)) or ""
    except ValueError:
        return ""


def safe(call, default):
    try:
        return call()
    except Exception:  # a node that went away while it was read
        return default


_bus = None


def bus():
    global _bus
    if _bus is None:
        _bus = Bus()
    return _bus


def application():
    desktop = bus().ref(("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"))
    for app in safe(desktop.children, []):
        if safe(lambda: app.prop("Name"), "") == APPLICATION:
            return app
    return None


def descendants(ref, depth=0, out=None):
    """The nodes below REF, read afresh, in document order."""
    out = [] if out is None else out
    if depth >= MAX_DEPTH:
        return out
    for child in safe(ref.children, []):
        node = Node.read(child, depth + 1)
        out.append(node)
        page = read_below(child, depth + 1) if document(node) else None
        if page is not None:
            out.extend(page)
        else:
            descendants(child, depth + 1, out)
    return out


def document(node):
    return node.role == role_name(int(Atspi.Role.DOCUMENT_WEB))


def read_below(ref, depth):
    """The nodes below REF (a page's document, or a part of the page) in document order, read with
    few calls: the web process says what each of its nodes is in one reply, and each level of the
    tree is asked for its children, and then every node for its text, all at once. None when the
    process does not say what it holds: the caller then reads node by node."""
    held = safe(lambda: ref.bus.call(ref.name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems")[0], None)
    if held is None:
        return None
    items = {(ref.name, item[0][1]): item for item in held if item[0][0] == ref.name}
    # Children as each node lists them now; what the process holds may keep a node that left.
    children, level = {}, [ref]
    for _ in range(MAX_DEPTH - depth):
        replies = ref.bus.calls([(r.name, r.path, ACCESSIBLE, "GetChildren", None) for r in level])
        for r, reply in zip(level, replies):
            children[r] = ([child for child in map(ref.bus.ref, reply[0]) if child is not None]
                           if reply is not None else safe(r.children, []))
        level = [child for r in level for child in children[r] if child not in children]
        if not level:
            break
    found = list(dict.fromkeys(child for listed in children.values() for child in listed))
    with_text = [r for r in found if (r.name, r.path) in items and TEXT in items[(r.name, r.path)][5]]
    replies = ref.bus.calls([(r.name, r.path, TEXT, "GetText", GLib.Variant("(ii)", (0, -1))) for r in with_text])
    texts = {r: reply[0] for r, reply in zip(with_text, replies) if reply is not None}
    out = []

    def visit(r, at):
        for child in children.get(r, []):
            item = items.get((child.name, child.path))
            if item is None:  # made since the process said what it holds
                out.append(Node.read(child, at + 1))
            else:
                out.append(Node(child, at + 1, role_name(item[7]), item[6], texts.get(child, ""), item[8]))
            if at + 1 < MAX_DEPTH:
                visit(child, at + 1)

    visit(ref, depth)
    return out


def nodes():
    """The application's tree, read afresh, in document order."""
    app = application()
    if app is None:
        return []
    return [Node.read(app, 0)] + descendants(app)


# Every wait is this many times longer where WINDOW_TEST_TIME_SCALE is set: in the
# thread-sanitized run, whose application runs several times slower.
TIME_SCALE = float(os.environ.get("WINDOW_TEST_TIME_SCALE", "1"))


def until(seconds, found):
    """Polls the tree until found(nodes) gives a value; None when the time runs out."""
    deadline = time.monotonic() + seconds * TIME_SCALE
    while True:
        tree = nodes()
        value = found(tree)
        if value is not None:
            return value
        if time.monotonic() >= deadline:
            print("\n".join(n.line() for n in tree) or "(the application is not on the bus)",
                  file=sys.stderr)
            return None
        time.sleep(0.2)


def centre(node):
    states = safe(node.accessible.states, 0)
    if not (states >> int(Atspi.StateType.SHOWING) & 1 and states >> int(Atspi.StateType.ENABLED) & 1):
        return None
    box = safe(node.accessible.extents, None)
    if box is None or box.width <= 0 or box.height <= 0 or box.x < 0 or box.y < 0:
        return None
    x, y = box.x + box.width // 2, box.y + box.height // 2
    # A control the page's scrolling hid below or beside the window is still "showing", and one
    # half out of view has its centre under what stands fixed over the page (the status strip):
    # the point counts only when it is in the window and the page finds the control there.
    window = window_box()
    if window is not None and not inside(window, x, y):
        return None
    if covered(node.accessible, x, y):
        return None
    return f"{x} {y}"


def covered(accessible, x, y):
    """Whether the page finds something else than the control at the point: neither the control,
    nor what it holds, nor what holds it (a hit test may stop at a container), nor what shares its
    holder (a check box's own label)."""
    holders = []
    holder = safe(accessible.parent, None)
    for _ in range(MAX_DEPTH):
        if holder is None:
            break
        holders.append(holder)
        if safe(holder.role, None) == int(Atspi.Role.DOCUMENT_WEB):
            break
        holder = safe(holder.parent, None)
    if not holders or safe(holders[-1].role, None) != int(Atspi.Role.DOCUMENT_WEB):
        return False
    document = holders[-1]
    hit = document
    for _ in range(MAX_DEPTH):
        deeper = safe(lambda: hit.at_point(x, y), None)
        if deeper is None or deeper == hit:
            break
        hit = deeper
    if any(hit == h for h in holders):
        return False
    for _ in range(MAX_DEPTH):
        if hit is None or hit == document:
            return True
        if hit == accessible or hit == holders[0]:
            return False
        hit = safe(hit.parent, None)
    return True


def inside(box, x, y):
    return box.x <= x < box.x + box.width and box.y <= y < box.y + box.height


def window_box():
    """The screen box of the application's window."""
    app = application()
    frame = safe(lambda: app.children()[0], None) if app is not None else None
    if frame is None:
        return None
    return safe(frame.extents, None)


def reveal(node):
    """Scrolls an enabled control that is out of view into it, as a user would before clicking;
    None (the next poll reads where it went)."""
    if node.accessible.has(Atspi.StateType.ENABLED):
        control = node.accessible
        # One partly in view does not move for "anywhere": it goes to the top of its pane.
        box, window = safe(control.extents, None), window_box()
        partly = box is not None and window is not None and window.y <= box.y < window.y + window.height
        how = Atspi.ScrollType.TOP_LEFT if partly else Atspi.ScrollType.ANYWHERE
        if not safe(lambda: control.scroll_to(how), False):
            safe(control.grab_focus, False)
    return None


def subtree(tree, name):
    """The nodes below the first node called NAME, or None when there is none."""
    for i, node in enumerate(tree):
        if node.name == name:
            inner = []
            for child in tree[i + 1:]:
                if child.depth <= node.depth:
                    break
                inner.append(child)
            return inner
    return None


def below(tree, name):
    inner = subtree(tree, name)
    return None if inner is None else [words for n in inner for words in (n.name, n.text) if words]


def scope(tree, name):
    """The nodes below the first node called NAME; the whole tree without a name."""
    return tree if name is None else (subtree(tree, name) or [])


def following(tree, label):
    # Terms are often shown in capitals by the style sheet, which the accessible text follows.
    for i, node in enumerate(tree):
        if label.casefold() in (node.name.casefold(), node.text.casefold()):
            return next((n.text or n.name for n in tree[i + 1:] if n.text or n.name), None)
    return None


def into_view(accessible, seconds=2):
    """Scrolls the page so that the node shows at the top of the window, and waits until its top
    is inside the window."""
    safe(lambda: accessible.scroll_to(Atspi.ScrollType.TOP_LEFT), False)
    deadline, window = time.monotonic() + seconds, window_box()
    while time.monotonic() < deadline:
        box = safe(accessible.extents, None)
        if box is None or window is None or window.y <= box.y < window.y + window.height:
            return
        time.sleep(0.02)


def catch(words, within, seconds, command):
    """Waits for a node below the one called WITHIN (a list of cards) that says WORDS, reading only
    that part of the page, twenty times a second: a state the page shows for less time than a
    reading of the whole tree takes is seen. Then scrolls the node that holds it (a card) to the
    top of the window and, when it still says WORDS there, runs COMMAND at once; its status, 1
    when unseen in time, or 3 when it was gone again before COMMAND."""
    deadline = time.monotonic() + seconds * TIME_SCALE
    holder = None
    while time.monotonic() < deadline:
        if holder is None:
            holder = next((n.accessible for n in nodes() if n.name == within), None)
        elif safe(holder.role, None) is None:  # the page replaced the node: find it again
            holder = None
            continue
        if holder is not None:
            below_holder = read_below(holder, 0)
            if below_holder is None:
                below_holder = descendants(holder)
            hit = next((n for n in below_holder if n.says(words)), None)
            if hit is not None:
                into_view(safe(hit.accessible.parent, None) or hit.accessible)
                if not Node.read(hit.accessible, 0).says(words):
                    print(f"\"{words}\" was gone before the command", file=sys.stderr)
                    return 3
                return subprocess.run(command).returncode
        time.sleep(0.05)
    print("\n".join(below(nodes(), within) or ["(no node called " + within + ")"]), file=sys.stderr)
    return 1


def main(argv):
    verb, args = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if verb == "dump" and not args:
        print("\n".join(n.line() for n in nodes()))
        return 0
    if verb == "wait" and len(args) == 2:
        hit = until(float(args[1]), lambda tree: next((n for n in tree if n.says(args[0])), None))
        return 0 if hit is not None else 1
    if verb == "match" and len(args) == 2:
        pattern = re.compile(args[0], re.S)
        hit = until(float(args[1]), lambda tree: next(
            (words for n in tree for words in (n.name, n.text, n.description) if words and pattern.fullmatch(words)), None))
        if hit is None:
            return 1
        print(hit)
        return 0
    if verb == "gone" and len(args) == 2:
        left = until(float(args[1]), lambda tree: True if tree and not any(n.says(args[0]) for n in tree) else None)
        return 0 if left else 1
    if verb == "locate" and len(args) in (3, 4):
        role, name = args[0], args[1]
        within = args[3] if len(args) == 4 else None
        point = until(float(args[2]), lambda tree: next(
            (p for n in scope(tree, within) if n.role == role and n.named(name)
             for p in [centre(n) or reveal(n)] if p), None))
        if point is None:
            for n in scope(nodes(), within):
                if n.role == role and n.named(name):
                    box = safe(n.accessible.extents, None)
                    print(f"{role} \"{name}\": showing {n.accessible.has(Atspi.StateType.SHOWING)}, "
                          f"enabled {n.accessible.has(Atspi.StateType.ENABLED)}, "
                          f"box {box and (box.x, box.y, box.width, box.height)}", file=sys.stderr)
                    # The boxes that hold it, to see which one hides it.
                    parent = safe(n.accessible.parent, None)
                    while parent is not None and safe(parent.role, None) not in (None, int(Atspi.Role.APPLICATION)):
                        held = safe(parent.extents, None)
                        shown = Node.read(parent, 0)
                        print(f"  in {shown.role or '?'} \"{shown.name}\" "
                              f"box {held and (held.x, held.y, held.width, held.height)}", file=sys.stderr)
                        parent = safe(parent.parent, None)
            return 1
        print(point)
        return 0
    if verb == "checked" and len(args) == 2:
        box = until(float(args[1]), lambda tree: next(
            (n for n in tree if n.role == "check box" and n.name == args[0]), None))
        if box is None:
            return 2
        ticked = box.accessible.has(Atspi.StateType.CHECKED)
        return 0 if ticked else 1
    if verb == "enabled" and len(args) == 3:
        control = until(float(args[2]), lambda tree: next(
            (n for n in tree if n.role == args[0] and n.named(args[1])), None))
        if control is None:
            return 2
        return 0 if control.accessible.has(Atspi.StateType.ENABLED) else 1
    if verb == "disabled" and len(args) == 3:
        hit = until(float(args[2]), lambda tree: next(
            (n for n in tree if n.role == args[0] and n.named(args[1])
             and safe(n.accessible.states, None) is not None and not n.accessible.has(Atspi.StateType.ENABLED)), None))
        return 0 if hit is not None else 1
    if verb == "under" and len(args) == 2:
        inner = until(float(args[1]), lambda tree: below(tree, args[0]))
        if inner is None:
            return 1
        print("\n".join(inner))
        return 0
    if verb == "follows" and len(args) == 3:
        pattern = re.compile(args[1])
        value = until(float(args[2]), lambda tree: next(
            (v for v in [following(tree, args[0])] if v is not None and pattern.fullmatch(v)), None))
        if value is None:
            return 1
        print(value)
        return 0
    if verb == "scroll" and len(args) == 2:
        hit = until(float(args[1]), lambda tree: next((n for n in tree if n.says(args[0])), None))
        if hit is None:
            return 1
        into_view(hit.accessible)
        return 0
    if verb == "catch" and len(args) >= 4:
        return catch(args[0], args[1], float(args[2]), args[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
