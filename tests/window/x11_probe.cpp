// A small X11 client for the window tests: finds a top-level window by title, saves a screenshot of
// it as PNG (and says whether it shows more than one colour), and asks it to close the way a window
// manager does (WM_DELETE_WINDOW).
//
//   x11_probe wait TITLE SECONDS         prints "<id> <width> <height>" once the window is mapped
//   x11_probe shot ID FILE.png           saves the window; prints "colours <n>" (capped at 1000)
//   x11_probe close ID                   sends WM_DELETE_WINDOW
//   x11_probe key ID KEYS                gives the window the focus and types KEYS, e.g. "ctrl+comma"
//   x11_probe click X Y                  moves the pointer to the screen point and clicks button 1
//   x11_probe type TEXT                  types TEXT (UTF-8; a newline is Return) into the focused
//                                        control, one key press and release a character
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return {};
}

Window find(Display* display, Window window, const std::string& title) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      window_title(display, window) == title) {
    return window;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

int wait(Display* display, const std::string& title, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Window window = find(display, DefaultRootWindow(display), title)) {
      XWindowAttributes attributes;
      XGetWindowAttributes(display, window, &attributes);
      std::printf("%lu %d %d\n", window, attributes.width, attributes.height);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "no window titled \"%s\" within %d s\n", title.c_str(), seconds);
  return 1;
}

int shot(Display* display, Window window, const char* file) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes,
                            ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "could not read the window's pixels\n");
    return 1;
  }
  const int width = image->width, height = image->height;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  std::set<unsigned long> colours;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      if (colours.size() < 1000) colours.insert(pixel);
      unsigned char* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
      out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
      out[2] = static_cast<unsigned char>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                               height, width * 3, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "could not save %s: %s\n", file, error != nullptr ? error->message : "?");
    return 1;
  }
  std::printf("colours %zu\n", colours.size());
  return 0;
}

int close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  return 0;
}

// Presses the keys of "mod+mod+key" (X keysym names; "ctrl" and "shift" are the left ones) in order and releases
// them in reverse, through the XTest extension, as a keyboard would.
int key(Display* display, Window window, const std::string& keys) {
  std::vector<KeyCode> codes;
  std::size_t start = 0;
  while (start <= keys.size()) {
    const std::size_t end = std::min(keys.find('+', start), keys.size());
    std::string name = keys.substr(start, end - start);
    if (name == "ctrl") name = "Control_L";
    if (name == "shift") name = "Shift_L";
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      std::fprintf(stderr, "unknown key %s\n", name.c_str());
      return 1;
    }
    codes.push_back(code);
    start = end + 1;
  }
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
  XSync(display, False);
  return 0;
}

// Moves the pointer and clicks the first button through the XTest extension, as a mouse would.
int click(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  return 0;
}

// The keysym of a character: Latin-1 keysyms are the code points, the rest are 0x01000000 + the
// code point; a newline is Return and a tab Tab.
KeySym keysym_of(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

// The code points of a UTF-8 text; an invalid byte is taken as a Latin-1 character.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      out.push_back(byte);
      ++i;
      continue;
    }
    char32_t c = length == 1 ? byte : byte & (0xff >> (length + 1));
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += length;
  }
  return out;
}

void tap(Display* display, KeyCode code, bool shifted) {
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(8));
}

// Types the text into whatever holds the keyboard focus, through the XTest extension. A character
// the keyboard map lacks is typed through a spare key code, mapped to it for that key press.
int type(Display* display, const std::string& text) {
  int low = 0, high = 0;
  XDisplayKeycodes(display, &low, &high);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per_code);
  KeyCode spare = 0;
  for (int code = high; code >= low && spare == 0; --code) {
    bool empty = true;
    for (int k = 0; k < per_code; ++k) empty = empty && map[(code - low) * per_code + k] == NoSymbol;
    if (empty) spare = static_cast<KeyCode>(code);
  }
  for (char32_t c : code_points(text)) {
    KeySym sym = keysym_of(c);
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code != 0) {
      const KeySym* syms = &map[(code - low) * per_code];
      const KeySym plain = per_code > 0 ? syms[0] : NoSymbol;
      const KeySym shifted = per_code > 1 ? syms[1] : NoSymbol;
      if (plain == sym || shifted == sym) {
        tap(display, code, plain != sym);
        continue;
      }
    }
    if (spare == 0) {
      std::fprintf(stderr, "no spare key code for U+%04X\n", static_cast<unsigned>(c));
      XFree(map);
      return 1;
    }
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(display, spare, 2, both, 1);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    tap(display, spare, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (spare != 0) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, spare, 2, none, 1);
    XSync(display, False);
  }
  XFree(map);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: x11_probe wait TITLE SECONDS | shot ID FILE | close ID | key ID KEYS | "
                 "click X Y | type TEXT\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  // Windows come and go while the tree is walked (a web view's helper windows, an application that
  // just ended): a request on a window that is already gone fails, and the walk goes on.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::string verb = argv[1];
  int status = 2;
  if (verb == "wait" && argc == 4) status = wait(display, argv[2], std::atoi(argv[3]));
  if (verb == "shot" && argc == 4) status = shot(display, std::strtoul(argv[2], nullptr, 10), argv[3]);
  if (verb == "close" && argc == 3) status = close(display, std::strtoul(argv[2], nullptr, 10));
  if (verb == "click" && argc == 4) status = click(display, std::atoi(argv[2]), std::atoi(argv[3]));
  if (verb == "type" && argc == 3) status = type(display, argv[2]);
  if (verb == "key" && argc == 4) status = key(display, std::strtoul(argv[2], nullptr, 10), argv[3]);
  XCloseDisplay(display);
  return status;
}
