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

import re
import subprocess
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The interface getters are the ones that work on every node; their deprecation is only advice.
warnings.filterwarnings("ignore", category=DeprecationWarning)

APPLICATION = "veltrano"
# A page is some hundreds of nodes; a deeper chain than this is a cycle in a broken tree.
MAX_DEPTH = 80


class Node:
    def __init__(self, accessible, depth):
        self.accessible = accessible
        self.depth = depth
        self.role = safe(accessible.get_role_name, "")
        self.name = safe(accessible.get_name, "") or ""
        self.text = ""
        text = safe(lambda: accessible.get_text_iface(), None)
        if text is not None:
            count = safe(text.get_character_count, 0)
            self.text = safe(lambda: text.get_text(0, count), "") or ""
        self.text = self.text.replace("\ufffc", "").strip()
        # A control's state that its name leaves out (aria-describedby).
        self.description = safe(accessible.get_description, "") or ""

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


def safe(call, default):
    try:
        return call()
    except Exception:  # a node that went away while it was read
        return default


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = safe(lambda: desktop.get_child_at_index(i), None)
        if app is not None and safe(app.get_name, "") == APPLICATION:
            return app
    return None


def descendants(accessible, depth=0, out=None):
    """The nodes below ACCESSIBLE, read afresh, in document order."""
    out = [] if out is None else out
    if depth >= MAX_DEPTH:
        return out
    for i in range(safe(accessible.get_child_count, 0)):
        child = safe(lambda: accessible.get_child_at_index(i), None)
        if child is not None:
            out.append(Node(child, depth + 1))
            descendants(child, depth + 1, out)
    return out


def nodes():
    """The application's tree, read afresh, in document order."""
    app = application()
    if app is None:
        return []
    app.clear_cache()
    return [Node(app, 0)] + descendants(app)


def until(seconds, found):
    """Polls the tree until found(nodes) gives a value; None when the time runs out."""
    deadline = time.monotonic() + seconds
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
    states = node.accessible.get_state_set()
    if not (states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ENABLED)):
        return None
    box = safe(lambda: node.accessible.get_component_iface().get_extents(Atspi.CoordType.SCREEN), None)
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
    holder = safe(lambda: accessible.get_parent(), None)
    for _ in range(MAX_DEPTH):
        if holder is None:
            break
        holders.append(holder)
        if safe(lambda: holder.get_role(), None) == Atspi.Role.DOCUMENT_WEB:
            break
        holder = safe(lambda: holder.get_parent(), None)
    if not holders or safe(lambda: holders[-1].get_role(), None) != Atspi.Role.DOCUMENT_WEB:
        return False
    document = holders[-1]
    hit = document
    for _ in range(MAX_DEPTH):
        deeper = safe(lambda: hit.get_component_iface().get_accessible_at_point(x, y, Atspi.CoordType.SCREEN), None)
        if deeper is None or deeper is hit:
            break
        hit = deeper
    if any(hit is h for h in holders):
        return False
    for _ in range(MAX_DEPTH):
        if hit is None or hit is document:
            return True
        if hit is accessible or hit is holders[0]:
            return False
        hit = safe(lambda: hit.get_parent(), None)
    return True


def inside(box, x, y):
    return box.x <= x < box.x + box.width and box.y <= y < box.y + box.height


def window_box():
    """The screen box of the application's window."""
    app = application()
    frame = safe(lambda: app.get_child_at_index(0), None) if app is not None else None
    if frame is None:
        return None
    return safe(lambda: frame.get_component_iface().get_extents(Atspi.CoordType.SCREEN), None)


def reveal(node):
    """Scrolls an enabled control that is out of view into it, as a user would before clicking;
    None (the next poll reads where it went)."""
    states = node.accessible.get_state_set()
    if states.contains(Atspi.StateType.ENABLED):
        component = safe(lambda: node.accessible.get_component_iface(), None)
        if component is None:
            return None
        # One partly in view does not move for "anywhere": it goes to the top of its pane.
        box, window = safe(lambda: component.get_extents(Atspi.CoordType.SCREEN), None), window_box()
        partly = box is not None and window is not None and window.y <= box.y < window.y + window.height
        how = Atspi.ScrollType.TOP_LEFT if partly else Atspi.ScrollType.ANYWHERE
        if not safe(lambda: component.scroll_to(how), False):
            safe(component.grab_focus, False)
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
    component = safe(lambda: accessible.get_component_iface(), None)
    if component is None:
        return
    safe(lambda: component.scroll_to(Atspi.ScrollType.TOP_LEFT), False)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        box, window = safe(lambda: component.get_extents(Atspi.CoordType.SCREEN), None), window_box()
        if box is None or window is None or window.y <= box.y < window.y + window.height:
            return
        time.sleep(0.02)


def catch(words, within, seconds, command):
    """Waits for a node below the one called WITHIN (a list of cards) that says WORDS, reading only
    that part of the page, twenty times a second: a state the page shows for less time than a
    reading of the whole tree takes is seen. Then scrolls the node that holds it (a card) to the
    top of the window and, when it still says WORDS there, runs COMMAND at once; its status, 1
    when unseen in time, or 3 when it was gone again before COMMAND."""
    deadline = time.monotonic() + seconds
    holder = None
    while time.monotonic() < deadline:
        if holder is None:
            holder = next((n.accessible for n in nodes() if n.name == within), None)
        elif safe(holder.get_role, None) is None:  # the page replaced the node: find it again
            holder = None
            continue
        if holder is not None:
            holder.clear_cache()
            hit = next((n for n in descendants(holder) if n.says(words)), None)
            if hit is not None:
                into_view(safe(hit.accessible.get_parent, None) or hit.accessible)
                hit.accessible.clear_cache()
                if not Node(hit.accessible, 0).says(words):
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
                    states = n.accessible.get_state_set()
                    box = safe(lambda: n.accessible.get_component_iface().get_extents(Atspi.CoordType.SCREEN), None)
                    print(f"{role} \"{name}\": showing {states.contains(Atspi.StateType.SHOWING)}, "
                          f"enabled {states.contains(Atspi.StateType.ENABLED)}, "
                          f"box {box and (box.x, box.y, box.width, box.height)}", file=sys.stderr)
                    # The boxes that hold it, to see which one hides it.
                    parent = safe(lambda: n.accessible.get_parent(), None)
                    while parent is not None and safe(lambda: parent.get_role(), None) != Atspi.Role.APPLICATION:
                        held = safe(lambda: parent.get_component_iface().get_extents(Atspi.CoordType.SCREEN), None)
                        print(f"  in {safe(parent.get_role_name, '?')} \"{safe(parent.get_name, '')}\" "
                              f"box {held and (held.x, held.y, held.width, held.height)}", file=sys.stderr)
                        parent = safe(lambda: parent.get_parent(), None)
            return 1
        print(point)
        return 0
    if verb == "checked" and len(args) == 2:
        box = until(float(args[1]), lambda tree: next(
            (n for n in tree if n.role == "check box" and n.name == args[0]), None))
        if box is None:
            return 2
        ticked = safe(lambda: box.accessible.get_state_set().contains(Atspi.StateType.CHECKED), False)
        return 0 if ticked else 1
    if verb == "enabled" and len(args) == 3:
        control = until(float(args[2]), lambda tree: next(
            (n for n in tree if n.role == args[0] and n.named(args[1])), None))
        if control is None:
            return 2
        return 0 if safe(lambda: control.accessible.get_state_set().contains(Atspi.StateType.ENABLED), False) else 1
    if verb == "disabled" and len(args) == 3:
        hit = until(float(args[2]), lambda tree: next(
            (n for n in tree if n.role == args[0] and n.named(args[1])
             and not safe(lambda: n.accessible.get_state_set().contains(Atspi.StateType.ENABLED), True)), None))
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
