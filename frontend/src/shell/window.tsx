import { useLayoutEffect, type CSSProperties, type MouseEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { shellOperation, windowLabel } from './bridge';
import { close_settings, round_window_corners } from './commands';
import { errorText } from './errorText';
import { logger } from './logger';

// Whatever the user presses inside these stays a control, not a handle to move the window.
const INTERACTIVE = 'button, a, input, textarea, select, [role="button"], [data-no-drag]';

export function startDragging(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
  shellOperation('window.start_dragging').catch(() => {});
}

export function DragRegion({ children, className, style }: { children?: ReactNode; className?: string; style?: CSSProperties }) {
  return (
    <div className={className} style={style} data-drag-region="" onMouseDown={startDragging}>
      {children}
    </div>
  );
}

function closeWindow(onClose?: () => void): void {
  if (onClose) {
    onClose();
    return;
  }
  if (windowLabel() === 'settings') {
    close_settings().catch(() => {});
    return;
  }
  shellOperation('window.close').catch(() => {});
}

export function TrafficLights({ onClose, muted = false }: { onClose?: () => void; muted?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className={`kt-lights${muted ? ' kt-lights-muted' : ''}`} data-no-drag="">
      <button
        type="button"
        className="kt-light kt-light-close"
        aria-label="Close"
        title={t('common.close')}
        onClick={muted ? undefined : () => closeWindow(onClose)}
      >
        <span aria-hidden="true">×</span>
      </button>
      <button
        type="button"
        className="kt-light kt-light-minimize"
        aria-label="Minimize"
        title={t('common.minimize')}
        onClick={muted ? undefined : () => shellOperation('window.minimize').catch(() => {})}
      >
        <span aria-hidden="true">−</span>
      </button>
    </div>
  );
}

export interface WindowFrameProps {
  width?: number;
  height?: number;
  translucent?: boolean;
  markers?: boolean;
  children?: ReactNode;
}

export function WindowFrame({ width = 520, height = 360, translucent = false, markers = false, children }: WindowFrameProps) {
  return (
    <div className={`kt-window${translucent ? ' kt-window-translucent' : ' kt-window-opaque'}`} style={{ width, height }}>
      {markers && (
        <>
          <span className="kt-measure-tl" />
          <span className="kt-measure-tr" />
          <span className="kt-measure-bl" />
          <span className="kt-measure-br" />
        </>
      )}
      {children}
    </div>
  );
}

// The native window takes the style's corner radius whenever the style changes; the page then
// draws no shadow of its own. `screen` names the window in the warning of a failure.
export function useWindowCorners(themeStyle: string, screen: string): void {
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.setAttribute('data-native-shadow', '');
    const radius = Number.parseFloat(getComputedStyle(root).getPropertyValue('--kt-win-radius'));
    round_window_corners(Number.isFinite(radius) ? radius : 0).catch((e: unknown) => logger.warn(`${screen} round_window_corners failed: ${errorText(e)}`));
  }, [themeStyle, screen]);
}
