import {
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from 'react';
import { useTranslation } from 'react-i18next';
import { Floating } from './floating';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';
export type ButtonSize = 'sm' | 'md' | 'lg';

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'children'> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: ReactNode;
  iconAfter?: ReactNode;
  loading?: boolean;
  fullWidth?: boolean;
  children?: ReactNode;
}

export function Button({ variant = 'secondary', size = 'md', icon, iconAfter, loading = false, fullWidth = false, disabled, children, className, ...rest }: ButtonProps) {
  const classes = ['kt-button', `kt-button-${variant}`, size !== 'md' ? `kt-button-${size}` : '', fullWidth ? 'kt-button-full' : '', className ?? '']
    .filter(Boolean)
    .join(' ');
  return (
    <button type="button" className={classes} disabled={disabled || loading} aria-busy={loading || undefined} {...rest}>
      {loading ? <span className="kt-spinner" aria-hidden="true" /> : icon}
      {children}
      {iconAfter}
    </button>
  );
}

export function IconButton({ label, icon, ...rest }: Omit<ButtonProps, 'children' | 'icon'> & { label: string; icon: ReactNode }) {
  return <Button variant="ghost" aria-label={label} title={label} icon={icon} {...rest} />;
}

export function TextInput(props: InputHTMLAttributes<HTMLInputElement>) {
  return <input type="text" {...props} className={`kt-input ${props.className ?? ''}`} />;
}

export function TextArea(props: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return <textarea {...props} className={`kt-textarea ${props.className ?? ''}`} />;
}

// A "?" button whose tooltip shows while it is hovered or focused. `label` names the button and
// `heading` heads the tooltip (both default to the shared texts).
export function InfoTip({ children, label, heading, testId }: { children: ReactNode; label?: string; heading?: ReactNode; testId?: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const id = useId();
  return (
    <>
      <button
        ref={anchor}
        type="button"
        className="kt-button kt-button-ghost kt-button-sm"
        aria-label={label ?? t('common.more_info')}
        aria-describedby={open ? id : undefined}
        data-testid={testId}
        onMouseEnter={() => setOpen(true)}
        onMouseLeave={() => setOpen(false)}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}
      >
        ?
      </button>
      {open && (
        <Floating anchor={anchor} role="tooltip" id={id} className="kt-tooltip">
          <strong>{heading ?? t('common.reference')}</strong>
          <div data-testid={testId ? `${testId}-popover` : undefined}>{children}</div>
        </Floating>
      )}
    </>
  );
}

// A button named by a short tooltip of the page's own: a native title's tooltip belongs to the
// window and stays on screen when the button goes away under the pointer (a removed card's
// "Remove provider"); this one goes with the button.
export function TipButton({ tip, ...rest }: ButtonProps & { tip: string }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLSpanElement>(null);
  const id = useId();
  return (
    <span ref={anchor} className="kt-tip-anchor" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)} onFocus={() => setOpen(true)} onBlur={() => setOpen(false)}>
      <Button aria-label={tip} aria-describedby={open ? id : undefined} {...rest} />
      {open && (
        <Floating anchor={anchor} role="tooltip" id={id} className="kt-tooltip">
          {tip}
        </Floating>
      )}
    </span>
  );
}

export function Field({ label, hint, error, children }: { label: ReactNode; hint?: ReactNode; error?: ReactNode; children: ReactNode }) {
  return (
    <label className="kt-field">
      <span>{label}</span>
      {children}
      {hint && <span className="kt-field-hint">{hint}</span>}
      {error && <span className="kt-field-error" role="alert">{error}</span>}
    </label>
  );
}

export function Badge({ children }: { children: ReactNode }) {
  return <span className="kt-badge">{children}</span>;
}

export function Card({ children }: { children: ReactNode }) {
  return <div className="kt-card">{children}</div>;
}

export function EmptyState({ title, description, action }: { title: ReactNode; description?: ReactNode; action?: ReactNode }) {
  return (
    <div className="kt-empty">
      <strong>{title}</strong>
      {description && <p>{description}</p>}
      {action}
    </div>
  );
}

export interface TabItem {
  id: string;
  label: ReactNode;
  icon?: ReactNode;
  kind?: string;
  disabled?: boolean;
}

export function SegmentedTabs({ items, value, onChange }: { items: TabItem[]; value: string; onChange: (id: string) => void }) {
  const refs = useRef(new Map<string, HTMLButtonElement>());
  const [indicator, setIndicator] = useState<{ left: number; width: number } | null>(null);
  useLayoutEffect(() => {
    const active = refs.current.get(value);
    setIndicator(active ? { left: active.offsetLeft, width: active.offsetWidth } : null);
  }, [value, items]);
  return (
    <div className="kt-tabs" role="tablist">
      {indicator && <span className="kt-tab-indicator" style={indicator} />}
      {items.map((item) => (
        <button
          key={item.id}
          ref={(node) => {
            if (node) refs.current.set(item.id, node);
            else refs.current.delete(item.id);
          }}
          type="button"
          role="tab"
          className={`kt-tab${item.kind ? ` kt-tab-${item.kind}` : ''}`}
          aria-selected={item.id === value}
          disabled={item.disabled}
          onClick={() => onChange(item.id)}
        >
          {item.icon}
          {item.label}
        </button>
      ))}
    </div>
  );
}

export function Disclosure({ name, summary, actions, children, defaultOpen = false }: { name: ReactNode; summary?: ReactNode; actions?: ReactNode; children: ReactNode; defaultOpen?: boolean }) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <div className="kt-disclosure">
      <div className="kt-row">
        <button type="button" className="kt-disclosure-head" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span aria-hidden="true">{open ? '▾' : '▸'}</span>
          <span>{name}</span>
          {summary && <span className="kt-muted">{summary}</span>}
        </button>
        {actions}
      </div>
      {open && <div className="kt-disclosure-body">{children}</div>}
    </div>
  );
}

export function SettingsRow({ label, info, second, control, disabled = false }: { label: ReactNode; info?: ReactNode; second?: ReactNode; control?: ReactNode; disabled?: boolean }) {
  return (
    <div className={`kt-row${disabled ? ' kt-row-disabled' : ''}`} aria-disabled={disabled || undefined}>
      <div className="kt-row-label">
        <span>
          {label}
          {info && <InfoTip>{info}</InfoTip>}
        </span>
        {second && <span className="kt-row-second">{second}</span>}
      </div>
      {control}
    </div>
  );
}

export function PageHeader({ title, children }: { title: ReactNode; children?: ReactNode }) {
  return (
    <header className="kt-row">
      <h2>{title}</h2>
      {children}
    </header>
  );
}

export function Section({ title, children }: { title?: ReactNode; children: ReactNode }) {
  return (
    <section className="kt-section">
      {title && <h3>{title}</h3>}
      {children}
    </section>
  );
}

export function Select({ value, options, onChange, ...rest }: { value: string; options: { value: string; label: string }[]; onChange: (value: string) => void; 'aria-label'?: string }) {
  return (
    <select className="kt-select" value={value} onChange={(e) => onChange(e.target.value)} {...rest}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function Switch({ checked, onClick, label, testId }: { checked: boolean; onClick?: () => void; label?: string; testId?: string }) {
  const { t } = useTranslation();
  return (
    <button type="button" role="switch" className="kt-switch" aria-checked={checked} aria-label={label} disabled={!onClick} onClick={onClick} data-testid={testId}>
      <span className="kt-switch-track">
        <span className="kt-switch-knob" />
      </span>
      <span>{checked ? t('common.on') : t('common.off')}</span>
    </button>
  );
}

// Up and down buttons for the number input beside them; they step it and send an input event,
// so the input's own handler sees the change.
export function StepButtons({ target }: { target: () => HTMLInputElement | null }) {
  const step = (up: boolean) => {
    const input = target();
    if (!input) return;
    if (up) input.stepUp();
    else input.stepDown();
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  return (
    <span className="kt-steps">
      <button type="button" aria-label="+" onClick={() => step(true)}>
        ▲
      </button>
      <button type="button" aria-label="−" onClick={() => step(false)}>
        ▼
      </button>
    </span>
  );
}
