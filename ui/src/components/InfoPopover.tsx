import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const MARGIN = 16;
const GAP = 8;

/** Where the note goes: below the button when it fits, else above; always inside the window. */
export function placeNote(
  button: { left: number; right: number; top: number; bottom: number },
  note: { width: number; height: number },
  window: { width: number; height: number },
): { left: number; top: number } {
  const left = Math.max(MARGIN, Math.min(button.right - note.width, window.width - note.width - MARGIN));
  const below = button.bottom + GAP;
  const top =
    below + note.height <= window.height - MARGIN ? below : Math.max(MARGIN, button.top - note.height - GAP);
  return { left, top };
}

// Whether an ancestor of the element hides it: hidden, inert, aria-hidden, not displayed, not
// visible, or a closed disclosure whose summary does not hold it.
function hiddenByAncestor(element: Element): boolean {
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (node.hasAttribute("hidden") || node.hasAttribute("inert")) return true;
    if (node.getAttribute("aria-hidden") === "true") return true;
    const style = window.getComputedStyle(node);
    if (style.display === "none" || style.visibility === "hidden") return true;
    if (node instanceof HTMLDetailsElement && !node.open) {
      const summary = node.querySelector(":scope > summary");
      if (!summary?.contains(element)) return true;
    }
  }
  return false;
}

export function InfoPopover({ label, children }: { label: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState<{ left: number; top: number }>({ left: MARGIN, top: MARGIN });
  const buttonRef = useRef<HTMLButtonElement>(null);
  const noteRef = useRef<HTMLDivElement>(null);
  const noteId = useId();

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  }, []);

  useLayoutEffect(() => {
    if (!open || !buttonRef.current || !noteRef.current) return;
    const note = noteRef.current.getBoundingClientRect();
    setPosition(
      placeNote(buttonRef.current.getBoundingClientRect(), note, { width: window.innerWidth, height: window.innerHeight }),
    );
    noteRef.current.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const button = buttonRef.current;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (!!button?.contains(target) || !!noteRef.current?.contains(target));
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close(true);
    };
    const onResize = () => close(false);
    const onOutside = (event: Event) => {
      if (!inside(event.target)) close(false);
    };
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget && !inside(event.relatedTarget)) close(false);
    };
    document.addEventListener("keydown", onKey);
    window.addEventListener("resize", onResize);
    document.addEventListener("scroll", onOutside, true);
    document.addEventListener("pointerdown", onOutside, true);
    document.addEventListener("focusin", onOutside, true);
    document.addEventListener("focusout", onFocusOut, true);
    const observer = new MutationObserver(() => {
      if (button && hiddenByAncestor(button)) close(false);
    });
    for (let node = button?.parentElement; node; node = node.parentElement) {
      observer.observe(node, { attributes: true, attributeFilter: ["hidden", "inert", "aria-hidden", "class", "style", "open"] });
    }
    return () => {
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", onResize);
      document.removeEventListener("scroll", onOutside, true);
      document.removeEventListener("pointerdown", onOutside, true);
      document.removeEventListener("focusin", onOutside, true);
      document.removeEventListener("focusout", onFocusOut, true);
      observer.disconnect();
    };
  }, [open, close]);

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className="make-info"
        aria-label={label}
        title={label}
        aria-expanded={open}
        aria-controls={open ? noteId : undefined}
        onClick={() => setOpen((value) => !value)}
      >
        i
      </button>
      {open
        ? createPortal(
            <div
              ref={noteRef}
              id={noteId}
              role="note"
              aria-label={label}
              className="make-info-content"
              tabIndex={-1}
              style={{ position: "fixed", left: position.left, top: position.top }}
            >
              {children}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
