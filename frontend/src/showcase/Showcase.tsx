import { useRef, useState } from 'react';
import { Sparkles } from 'lucide-react';
import { SCENARIO_ICONS } from '../lib/icons';
import { builtinScenarios, scenarioDisplayName } from '../lib/scenarios';
import { useTranslation } from 'react-i18next';
import { Floating } from '../ui/floating';
import { Picker, type PickerPage } from '../ui/Picker';
import { ScenarioIconView } from '../ui/ScenarioIconView';
import {
  Badge,
  Button,
  Card,
  Disclosure,
  EmptyState,
  Field,
  IconButton,
  InfoTip,
  PageHeader,
  Section,
  SegmentedTabs,
  Select,
  SettingsRow,
  StepButtons,
  Switch,
  TextArea,
  TextInput,
} from '../ui/controls';
import { TrafficLights, WindowFrame } from '../shell/window';

// Fixed sample pages: three pages of models, the second repeating an item of the first.
const PAGES: Record<string, PickerPage> = {
  start: { items: ['alpha-mini', 'beta-large', 'gamma-8b'].map((k) => ({ key: k, label: k })), nextCursor: 'p2' },
  p2: { items: ['gamma-8b', 'delta-70b', 'epsilon-1b'].map((k) => ({ key: k, label: k })), nextCursor: 'p3' },
  p3: { items: ['zeta-coder'].map((k) => ({ key: k, label: k })), nextCursor: null },
};

export const sampleLoader = (cursor: string | null): Promise<PickerPage> =>
  new Promise((resolve) => setTimeout(() => resolve(PAGES[cursor ?? 'start'] ?? { items: [], nextCursor: null }), 20));

function CornerPopover({ corner }: { corner: 'tl' | 'tr' | 'bl' | 'br' }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  return (
    <div className={`sc-corner sc-corner-${corner}`}>
      <button ref={anchor} type="button" className="kt-button kt-button-sm" data-corner={corner} onClick={() => setOpen(!open)}>
        {corner}
      </button>
      {open && (
        <Floating anchor={anchor} align={corner.endsWith('r') ? 'end' : 'start'} className="kt-popover">
          <div className="sc-popover-body" data-popover={corner}>
            {corner}
          </div>
        </Floating>
      )}
    </div>
  );
}

export function Showcase() {
  const { t } = useTranslation();
  const [tab, setTab] = useState('one');
  const [on, setOn] = useState(true);
  const [plain, setPlain] = useState('beta');
  const [model, setModel] = useState('');
  const [choice, setChoice] = useState('b');
  const number = useRef<HTMLInputElement>(null);
  const [count, setCount] = useState('3');
  return (
    <div className="sc-page">
      <PageHeader title="Parlix — Visual Showcase">
        <SegmentedTabs
          items={[
            { id: 'one', label: 'One', icon: <Sparkles size={12} /> },
            { id: 'two', label: 'Two' },
            { id: 'three', label: 'Three', disabled: true },
          ]}
          value={tab}
          onChange={setTab}
        />
      </PageHeader>
      <Section title="Buttons">
        <div className="sc-specimen">
          <Button variant="primary">Primary</Button>
          <Button>Secondary</Button>
          <Button variant="ghost">Ghost</Button>
          <Button variant="danger">Danger</Button>
          <Button loading>Loading</Button>
          <IconButton label="Sparkles" icon={<Sparkles size={14} />} />
        </div>
      </Section>
      <Section title="Pickers">
        <div className="sc-specimen">
          <Picker
            label="Plain picker"
            value={plain}
            onChange={setPlain}
            filterable
            options={['alpha', 'beta', 'gamma', 'delta'].map((k) => ({ key: k, label: k.toUpperCase() }))}
          />
          <Picker label="Paged picker" value={model} onChange={setModel} loadPage={sampleLoader} cacheKey="showcase-models" />
          <span data-testid="plain-value">{plain}</span>
          <span data-testid="paged-value">{model}</span>
        </div>
      </Section>
      <Section title="Rows">
        <SettingsRow label="Switch" info="A tip." second="Second line" control={<Switch checked={on} onClick={() => setOn(!on)} />} />
        <SettingsRow label="Disabled" disabled control={<Switch checked={false} />} />
        <SettingsRow label="Select" control={<Select value={choice} onChange={setChoice} options={[{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }]} />} />
        <SettingsRow
          label="Number"
          control={
            <span>
              <input ref={number} className="kt-input" type="number" value={count} onChange={(e) => setCount(e.target.value)} />
              <StepButtons target={() => number.current} />
            </span>
          }
        />
        <Field label="Text" hint="A hint" error="An error">
          <TextInput defaultValue="text" />
        </Field>
        <TextArea defaultValue="Several lines" />
        <InfoTip>Reference text.</InfoTip>
      </Section>
      <Section title="Cards">
        <Card>
          <Badge>badge</Badge>
        </Card>
        <EmptyState title="Nothing here" description="An empty state." action={<Button>Act</Button>} />
        <Disclosure name="Disclosure" summary="summary">
          Body
        </Disclosure>
      </Section>
      <Section title="Scenario icons">
        <div className="sc-specimen">
          {SCENARIO_ICONS.map((icon) => (
            <span key={icon.name} title={icon.label}>
              <ScenarioIconView name={icon.name} />
            </span>
          ))}
          <ScenarioIconView name="not-an-icon" />
        </div>
        <ul>
          {builtinScenarios().map((s) => (
            <li key={s.id}>{scenarioDisplayName(s, t)}</li>
          ))}
        </ul>
      </Section>
      <Section title="Window frame">
        <WindowFrame width={320} height={120} markers>
          <TrafficLights muted />
        </WindowFrame>
      </Section>
      {(['tl', 'tr', 'bl', 'br'] as const).map((c) => (
        <CornerPopover key={c} corner={c} />
      ))}
    </div>
  );
}
