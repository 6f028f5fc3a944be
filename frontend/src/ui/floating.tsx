import { useLayoutEffect, useState, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';

// Popovers, menus, tooltips and dialogs are drawn in one layer above everything in the window.
export const GAP = 4;
export const EDGE = 8;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  flipped: boolean;
  hidden: boolean;
  // The widest the layer may be: the room between the sides it must stay within.
  maxWidth: number;
}

// Below the anchor (aligned to its start or end), above it when there is no room below, and
// always at least EDGE pixels inside the window. Given `within` (the box of the part of the window
// the layer belongs to, such as a card), it stays between that box's sides too, as wide as the
// box at most.
export function placeAnchored(
  anchor: Box,
  size: { width: number; height: number },
  view: { width: number; height: number },
  align: 'start' | 'end' = 'start',
  within?: Box,
): Placement {
  const hidden = anchor.bottom < 0 || anchor.top > view.height || anchor.right < 0 || anchor.left > view.width;
  let top = anchor.bottom + GAP;
  let flipped = false;
  if (top + size.height > view.height - EDGE && anchor.top - GAP - size.height >= EDGE) {
    top = anchor.top - GAP - size.height;
    flipped = true;
  }
  top = Math.max(EDGE, Math.min(top, view.height - EDGE - size.height));
  const leftmost = Math.max(EDGE, within?.left ?? EDGE);
  const rightmost = Math.max(leftmost, Math.min(view.width - EDGE, within?.right ?? view.width));
  let left = align === 'start' ? anchor.left : anchor.right - size.width;
  left = Math.max(leftmost, Math.min(left, rightmost - size.width));
  return { left, top, flipped, hidden, maxWidth: rightmost - leftmost };
}

function layerRoot(): HTMLElement {
  let root = document.getElementById('kt-layer-root');
  if (!root) {
    root = document.createElement('div');
    root.id = 'kt-layer-root';
    root.className = 'kt-layer-root';
    document.body.appendChild(root);
  }
  return root;
}

export interface FloatingProps {
  anchor: RefObject<HTMLElement | null>;
  align?: 'start' | 'end';
  // The element whose sides the layer stays between (the window when not given).
  within?: RefObject<HTMLElement | null>;
  children: ReactNode;
  className?: string;
  layerRef?: RefObject<HTMLDivElement | null>;
  role?: string;
  id?: string;
}

// A layer anchored to a control; it follows scrolling and resizing, and hides while its anchor
// is out of view.
export function Floating({ anchor, align = 'start', within, children, className, layerRef, role, id }: FloatingProps) {
  const [placement, setPlacement] = useState<Placement | null>(null);
  const [element, setElement] = useState<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    if (!element) return undefined;
    const update = () => {
      const a = anchor.current;
      if (!a) return;
      const rect = a.getBoundingClientRect();
      const bounds = within?.current?.getBoundingClientRect();
      setPlacement(
        placeAnchored(rect, { width: element.offsetWidth, height: element.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }, align, bounds),
      );
    };
    update();
    window.addEventListener('scroll', update, true);
    window.addEventListener('resize', update);
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(update) : null;
    observer?.observe(element);
    return () => {
      window.removeEventListener('scroll', update, true);
      window.removeEventListener('resize', update);
      observer?.disconnect();
    };
  }, [anchor, align, within, element]);
  const ref = (node: HTMLDivElement | null) => {
    setElement(node);
    if (layerRef) layerRef.current = node;
  };
  return createPortal(
    <div
      ref={ref}
      id={id}
      role={role}
      className={`kt-layer${className ? ` ${className}` : ''}`}
      data-flipped={placement?.flipped ? '' : undefined}
      style={{
        left: placement?.left ?? 0,
        top: placement?.top ?? 0,
        maxWidth: placement?.maxWidth,
        // Not yet placed: invisible but focusable, so a control inside can take the focus at once.
        opacity: placement ? 1 : 0,
        visibility: placement?.hidden ? 'hidden' : 'visible',
      }}
    >
      {children}
    </div>,
    layerRoot(),
  );
}

// A layer that covers the whole window, for dialog backdrops.
export function Cover({ children, onPress }: { children?: ReactNode; onPress?: () => void }) {
  return createPortal(
    <div className="kt-layer-cover" onMouseDown={(e) => e.target === e.currentTarget && onPress?.()}>
      {children}
    </div>,
    layerRoot(),
  );
}
