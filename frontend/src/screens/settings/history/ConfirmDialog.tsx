// The history tab's confirmation dialog: modal over the whole window, the first button focused,
// Tab cycling through the enabled buttons, Escape cancelling unless it is busy.
import { useEffect, useRef, type ReactNode, type KeyboardEvent } from 'react';
import { Button } from '../../../ui/controls';

export interface ConfirmDialogProps {
  title: ReactNode;
  children: ReactNode;
  cancelLabel: string;
  confirmLabel?: string;
  busy?: boolean;
  error?: string | null;
  danger?: boolean;
  onCancel: () => void;
  onConfirm?: () => void;
  testId?: string;
  extraButtons?: ReactNode;
}

export function ConfirmDialog({ title, children, cancelLabel, confirmLabel, busy = false, error, danger = true, onCancel, onConfirm, testId, extraButtons }: ConfirmDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus();
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      if (!busy) onCancel();
      return;
    }
    if (e.key !== 'Tab') return;
    const buttons = [...(box.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : at === buttons.length - 1 ? 0 : at + 1;
    buttons[next]!.focus();
    e.preventDefault();
  };
  return (
    <div className="kt-hist-modal" onKeyDown={onKeyDown}>
      <div ref={box} className="kt-hist-dialog" role="dialog" aria-modal="true" aria-label={typeof title === 'string' ? title : undefined} data-testid={testId}>
        <h3>{title}</h3>
        <div className="kt-hist-dialog-body">{children}</div>
        {error && (
          <div className="kt-hist-alert" role="alert">
            {error}
          </div>
        )}
        <div className="kt-hist-dialog-buttons">
          <Button disabled={busy} onClick={onCancel} data-testid={testId ? `${testId}-cancel` : undefined}>
            {cancelLabel}
          </Button>
          {extraButtons}
          {confirmLabel && onConfirm && (
            <Button variant={danger ? 'danger' : 'primary'} loading={busy} onClick={onConfirm} data-testid={testId ? `${testId}-confirm` : undefined}>
              {confirmLabel}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
