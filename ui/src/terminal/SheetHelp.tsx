// A label with a "?" button whose tooltip explains a term of the terminal. The tooltip is drawn
// at the document's top level so no panel clips it.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const TOOLTIP_WIDTH = 276;

/** Where the tooltip goes for a button: beside it, inside the window. */
export function placeHelp(button: { left: number; bottom: number }, windowWidth: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(windowWidth - TOOLTIP_WIDTH, button.left - 100)), top: button.bottom + 8 };
}

export function SheetHelp({ label, children, active = true }: { label: string; children: ReactNode; active?: boolean }) {
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState({ left: 8, top: 8 });
  const button = useRef<HTMLButtonElement>(null);
  const id = useId();
  const show = () => {
    const rect = button.current?.getBoundingClientRect();
    if (rect) setPosition(placeHelp(rect, window.innerWidth));
    setOpen(true);
  };
  useEffect(() => {
    if (!active) setOpen(false);
  }, [active]);
  return (
    <span className="sheet-help">
      <span className="sheet-help-label">{label}</span>
      <button
        ref={button}
        type="button"
        className="sheet-help-button"
        aria-label={`About ${label}`}
        aria-describedby={open ? id : undefined}
        onFocus={show}
        onClick={show}
        onPointerEnter={show}
        onBlur={() => setOpen(false)}
        onPointerLeave={() => {
          if (document.activeElement !== button.current) setOpen(false);
        }}
        onKeyDown={(event) => {
          if (event.key === "Escape" && open) {
            event.stopPropagation();
            event.preventDefault();
            setOpen(false);
          }
        }}
      >
        ?
      </button>
      {open && active
        ? createPortal(
            <div role="tooltip" id={id} className="sheet-help-tooltip" style={{ left: position.left, top: position.top }}>
              {children}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}
