import { SettingsRow } from '../../ui/controls';

// Value choices of the settings tabs: a segmented control (at most one item pressed) and
// colour swatches.
export interface Choice<T extends string | number> {
  value: T;
  label: string;
}

export function Segmented<T extends string | number>({ label, value, choices, onChange, testId }: { label: string; value: T | null; choices: Choice<T>[]; onChange: (value: T) => void; testId?: string }) {
  return (
    <div className="kt-segmented" role="group" aria-label={label} data-testid={testId}>
      {choices.map((choice) => (
        <button key={String(choice.value)} type="button" className="kt-segment" aria-pressed={choice.value === value} data-value={choice.value} onClick={() => onChange(choice.value)}>
          {choice.label}
        </button>
      ))}
    </div>
  );
}

export function Swatches({ label, value, choices, onChange, testId }: { label: string; value: string; choices: Choice<string>[]; onChange: (value: string) => void; testId?: string }) {
  return (
    <div className="kt-swatches" role="group" aria-label={label} data-testid={testId}>
      {choices.map((choice) => (
        <button
          key={choice.value}
          type="button"
          className={`kt-swatch kt-swatch-${choice.value}`}
          aria-pressed={choice.value === value}
          aria-label={choice.label}
          title={choice.label}
          data-value={choice.value}
          onClick={() => onChange(choice.value)}
        />
      ))}
    </div>
  );
}

// A settings row whose control is a segmented choice, labelled like the row.
export function ChoiceRow<T extends string | number>({ label, hint, ...choice }: { label: string; hint?: string; value: T | null; choices: Choice<T>[]; onChange: (value: T) => void; testId?: string }) {
  return <SettingsRow label={label} second={hint} control={<Segmented label={label} {...choice} />} />;
}
