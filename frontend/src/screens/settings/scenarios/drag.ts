// Dragging with pointer events, which WebKitGTK and Chromium deliver alike (the HTML drag and
// drop events are not reliable in the GTK web view). A handle starts the drag; the element
// under the pointer that carries `data-drop-zone` (with this drag's zone) and `data-drop-id` is
// the target; releasing there asks for the drop.
import { useRef, useState, type MouseEvent, type PointerEvent as ReactPointerEvent } from 'react';

const THRESHOLD_PX = 4;

export interface DragState {
  draggedId: string | null;
  overId: string | null;
}

function targetAt(zone: string, x: number, y: number): string | null {
  const element = document.elementFromPoint(x, y);
  const target = element?.closest<HTMLElement>(`[data-drop-zone="${zone}"][data-drop-id]`);
  return target?.dataset.dropId ?? null;
}

export function usePointerDrag(zone: string, onDrop: (draggedId: string, targetId: string) => void) {
  const [state, setState] = useState<DragState>({ draggedId: null, overId: null });
  const start = useRef<{ id: string; x: number; y: number; moving: boolean } | null>(null);
  const onDropRef = useRef(onDrop);
  onDropRef.current = onDrop;

  const handleProps = (id: string) => ({
    'data-drag-handle': id,
    style: { touchAction: 'none' as const, cursor: 'grab' },
    onPointerDown: (e: ReactPointerEvent<HTMLElement>) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      start.current = { id, x: e.clientX, y: e.clientY, moving: false };
      e.currentTarget.setPointerCapture?.(e.pointerId);
    },
    onPointerMove: (e: ReactPointerEvent<HTMLElement>) => {
      const s = start.current;
      if (!s) return;
      if (!s.moving && Math.hypot(e.clientX - s.x, e.clientY - s.y) < THRESHOLD_PX) return;
      s.moving = true;
      setState({ draggedId: s.id, overId: targetAt(zone, e.clientX, e.clientY) });
    },
    onPointerUp: (e: ReactPointerEvent<HTMLElement>) => {
      const s = start.current;
      start.current = null;
      e.currentTarget.releasePointerCapture?.(e.pointerId);
      setState({ draggedId: null, overId: null });
      if (!s?.moving) return;
      const target = targetAt(zone, e.clientX, e.clientY);
      if (target !== null && target !== s.id) onDropRef.current(s.id, target);
    },
    onPointerCancel: () => {
      start.current = null;
      setState({ draggedId: null, overId: null });
    },
    // A click on the handle is not a click on what holds it.
    onClick: (e: MouseEvent) => e.stopPropagation(),
  });

  const zoneProps = (id: string) => ({ 'data-drop-zone': zone, 'data-drop-id': id });

  return { state, handleProps, zoneProps };
}
