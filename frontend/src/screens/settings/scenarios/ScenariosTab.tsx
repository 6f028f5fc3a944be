// The scenarios tab: the list of the user's scenarios, or the editor of one of them.
import { useState } from 'react';
import type { ScenarioKind } from '../../../lib/scenarios';
import { useAppEvent } from '../../../shell/events';
import type { SettingsTabProps } from '../frame';
import { ScenarioEditor } from './ScenarioEditor';
import { ScenarioList } from './ScenarioList';
import { withRefusalEvent } from './rules';
import './scenarios.css';

// The refusal marks of the working settings, kept current by the application's events while the
// tab is open: a reset is not a change of the user's, so it is not written back with a save.
function useRefusals(stored: Record<string, number>): Record<string, number> {
  const [events, setEvents] = useState<{ base: Record<string, number>; current: Record<string, number> }>({ base: stored, current: stored });
  const state = events.base === stored ? events : { base: stored, current: stored };
  useAppEvent<unknown>('llm-reasoning-refusal-changed', (payload) =>
    setEvents((previous) => {
      const from = previous.base === stored ? previous.current : stored;
      return { base: stored, current: withRefusalEvent(from, payload) };
    }),
  );
  return state.current;
}

export function ScenariosTab({ settings, scenarios, scenarioOperations, lastDeletedScenario, openProvider }: SettingsTabProps) {
  const [editing, setEditing] = useState<string | null>(null);
  // The list's kind and search outlive the editor, not the tab.
  const [kind, setKind] = useState<ScenarioKind>('voice');
  const [query, setQuery] = useState('');
  const refusals = useRefusals(settings.llmReasoningRefusals);
  const scenario = editing === null ? undefined : scenarios.find((s) => s.id === editing);
  if (scenario) {
    return <ScenarioEditor key={scenario.id} scenario={scenario} settings={settings} refusals={refusals} update={scenarioOperations.update} openProvider={openProvider} back={() => setEditing(null)} />;
  }
  return <ScenarioList scenarios={scenarios} operations={scenarioOperations} lastDeleted={lastDeletedScenario} openEditor={setEditing} kind={kind} setKind={setKind} query={query} setQuery={setQuery} />;
}
