// The list view: the template chooser, the kind switch with the search, the cards of the kind
// (drag handle, move buttons, edit, delete, enable), and the undo line of a deletion.
import { useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { builtinScenarios, isRemovable, templateDescription, type Scenario, type ScenarioKind } from '../../../lib/scenarios';
import { Button, EmptyState, PageHeader, SegmentedTabs, Switch, TextInput } from '../../../ui/controls';
import { KeyCaps } from '../../../ui/HotkeyRecorder';
import { ScenarioIconView } from '../../../ui/ScenarioIconView';
import type { ScenarioOperations } from '../frame';
import { usePointerDrag } from './drag';
import { createScenario, moveTargets, ofKind, searchScenarios, shownTitle, templatesOf } from './rules';

interface ListProps {
  scenarios: Scenario[];
  operations: ScenarioOperations;
  lastDeleted: Scenario | null;
  openEditor: (id: string) => void;
  kind: ScenarioKind;
  setKind: (kind: ScenarioKind) => void;
  query: string;
  setQuery: (query: string) => void;
}

function TemplateChooser({ kind, scenarios, onCreate, onClose }: { kind: ScenarioKind; scenarios: Scenario[]; onCreate: (scenario: Scenario) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const templates = templatesOf(builtinScenarios(), kind);
  const [chosen, setChosen] = useState<string | null>(null);
  const template = templates.find((s) => s.id === chosen) ?? null;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    onClose();
  };
  return (
    <div className="kt-chooser" role="group" aria-label={t('settings.scenarios_tab.new_scenario')} data-testid="scenarios-chooser" onKeyDown={onKeyDown}>
      <div className="kt-chooser-options">
        <Button variant={chosen === null ? 'primary' : 'secondary'} aria-pressed={chosen === null} data-testid="scenarios-template-blank" onClick={() => setChosen(null)} autoFocus>
          {t('settings.scenarios_tab.template_blank')}
        </Button>
        {templates.map((s) => (
          <Button key={s.id} variant={chosen === s.id ? 'primary' : 'secondary'} aria-pressed={chosen === s.id} data-testid={`scenarios-template-${s.id}`} icon={<ScenarioIconView name={s.icon} size={14} />} onClick={() => setChosen(s.id)}>
            {shownTitle(s, t)}
          </Button>
        ))}
      </div>
      <p className="kt-muted kt-chooser-desc">{template ? templateDescription(template, t) : t('settings.scenarios_tab.template_blank_desc')}</p>
      <div className="kt-chooser-actions">
        <Button variant="ghost" onClick={onClose}>
          {t('settings.scenarios_tab.cancel')}
        </Button>
        <Button variant="primary" data-testid="scenarios-create" onClick={() => onCreate(createScenario(kind, template, scenarios, Date.now(), t))}>
          {t('settings.scenarios_tab.create_scenario')}
        </Button>
      </div>
    </div>
  );
}

function ScenarioCard({ scenario, scenarios, operations, openEditor, drag }: { scenario: Scenario; scenarios: Scenario[]; operations: ScenarioOperations; openEditor: (id: string) => void; drag: ReturnType<typeof usePointerDrag> }) {
  const { t } = useTranslation();
  const title = shownTitle(scenario, t);
  const { up, down } = moveTargets(scenarios, scenario);
  const over = drag.state.overId === scenario.id && drag.state.draggedId !== scenario.id;
  const stop = (f: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    f();
  };
  return (
    <li
      className={`kt-scenario-card${scenario.enabled ? '' : ' kt-scenario-disabled'}${over ? ' kt-drop-over' : ''}${drag.state.draggedId === scenario.id ? ' kt-dragging' : ''}`}
      data-testid={`scenario-card-${scenario.id}`}
      {...drag.zoneProps(scenario.id)}
      onClick={() => openEditor(scenario.id)}
    >
      <span className="kt-drag-handle" aria-hidden="true" data-testid={`scenario-drag-${scenario.id}`} {...drag.handleProps(scenario.id)}>
        ⠿
      </span>
      <ScenarioIconView name={scenario.icon} size={18} />
      <span className="kt-scenario-title">{title}</span>
      {scenario.hotkey !== '' && <KeyCaps spec={scenario.hotkey} />}
      <span className="kt-scenario-actions">
        <Button size="sm" variant="ghost" aria-label={t('settings.scenarios_tab.move_up', { title })} title={t('settings.scenarios_tab.move_up', { title })} disabled={up === null} data-testid={`scenario-up-${scenario.id}`} onClick={stop(() => up && operations.move(scenario.id, up))}>
          ↑
        </Button>
        <Button size="sm" variant="ghost" aria-label={t('settings.scenarios_tab.move_down', { title })} title={t('settings.scenarios_tab.move_down', { title })} disabled={down === null} data-testid={`scenario-down-${scenario.id}`} onClick={stop(() => down && operations.move(scenario.id, down))}>
          ↓
        </Button>
        <Button size="sm" variant="ghost" data-testid={`scenario-edit-${scenario.id}`} onClick={stop(() => openEditor(scenario.id))}>
          {t('settings.scenarios_tab.edit')}
        </Button>
        {isRemovable(scenario) && (
          <Button size="sm" variant="ghost" data-testid={`scenario-delete-${scenario.id}`} onClick={stop(() => operations.remove(scenario.id))}>
            {t('settings.scenarios_tab.delete')}
          </Button>
        )}
        <span onClick={(e) => e.stopPropagation()}>
          <Switch checked={scenario.enabled} label={`${title} — ${t('settings.scenarios_tab.toggle_enabled')}`} testId={`scenario-enabled-${scenario.id}`} onClick={() => operations.update({ ...scenario, enabled: !scenario.enabled })} />
        </span>
      </span>
    </li>
  );
}

export function ScenarioList({ scenarios, operations, lastDeleted, openEditor, kind, setKind, query, setQuery }: ListProps) {
  const { t } = useTranslation();
  const [chooser, setChooser] = useState(false);
  const newButton = useRef<HTMLButtonElement>(null);
  const drag = usePointerDrag('scenarios', (id, toId) => operations.move(id, toId));
  const shown = searchScenarios(scenarios, kind, query, t);
  const closeChooser = () => {
    setChooser(false);
    newButton.current?.focus();
  };
  const create = (scenario: Scenario) => {
    operations.add(scenario);
    setChooser(false);
    openEditor(scenario.id);
  };
  const count = (k: ScenarioKind) => ofKind(scenarios, k).length;
  return (
    <div className="kt-tab-screen" data-testid="scenarios-tab">
      <PageHeader title={t('settings.tabs.scenarios')}>
        <button ref={newButton} type="button" className="kt-button kt-button-primary" aria-expanded={chooser} data-testid="scenarios-new" onClick={() => (chooser ? closeChooser() : setChooser(true))}>
          {t('settings.scenarios_tab.new_scenario')}
        </button>
      </PageHeader>
      {chooser && <TemplateChooser kind={kind} scenarios={scenarios} onCreate={create} onClose={closeChooser} />}
      <div className="kt-scenario-filters">
        <SegmentedTabs
          items={[
            { id: 'voice', label: `${t('settings.scenarios_tab.tab_voice')} ${count('voice')}` },
            { id: 'selection', label: `${t('settings.scenarios_tab.tab_selection')} ${count('selection')}` },
          ]}
          value={kind}
          onChange={(id) => setKind(id as ScenarioKind)}
        />
        <TextInput type="search" className="kt-scenario-search" aria-label={t('settings.scenarios_tab.search_placeholder')} placeholder={t('settings.scenarios_tab.search_placeholder')} data-testid="scenarios-search" value={query} onChange={(e) => setQuery(e.target.value)} />
      </div>
      {lastDeleted && (
        <div className="kt-notice kt-scenario-deleted" role="status" data-testid="scenarios-deleted">
          <span>{t('settings.scenarios_tab.scenario_deleted', { title: shownTitle(lastDeleted, t) })}</span>
          <Button size="sm" data-testid="scenarios-restore" onClick={operations.restoreDeleted}>
            {t('settings.scenarios_tab.restore_scenario')}
          </Button>
        </div>
      )}
      {shown.length > 0 ? (
        <ul className="kt-scenario-list" data-testid="scenarios-list">
          {shown.map((scenario) => (
            <ScenarioCard key={scenario.id} scenario={scenario} scenarios={scenarios} operations={operations} openEditor={openEditor} drag={drag} />
          ))}
        </ul>
      ) : query.trim() !== '' ? (
        <EmptyState
          title={t('settings.scenarios_tab.no_search_results')}
          description={t('settings.scenarios_tab.no_search_desc')}
          action={<Button onClick={() => setQuery('')}>{t('settings.scenarios_tab.clear_search')}</Button>}
        />
      ) : (
        <EmptyState
          title={t('settings.scenarios_tab.no_scenarios_title')}
          description={t('settings.scenarios_tab.no_scenarios_desc')}
          action={
            <Button variant="primary" onClick={() => setChooser(true)}>
              {t('settings.scenarios_tab.create_scenario')}
            </Button>
          }
        />
      )}
      <p className="kt-muted kt-section-note">{t('settings.scenarios_tab.order_hint')}</p>
    </div>
  );
}
