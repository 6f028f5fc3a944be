import { scenarioIcon } from '../lib/icons';

// A scenario's icon; a name outside the set is drawn as a question mark.
export function ScenarioIconView({ name, size = 16 }: { name: string; size?: number }) {
  const icon = scenarioIcon(name);
  if (!icon) {
    return (
      <span className="kt-icon-unknown" role="img" aria-label="?" style={{ width: size, height: size, fontSize: size * 0.8 }}>
        ?
      </span>
    );
  }
  const { Icon, label } = icon;
  return <Icon size={size} aria-label={label} role="img" data-icon={icon.name} />;
}
