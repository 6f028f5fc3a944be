// The hotkeys tab's state: the conflicts of the working copies, asked again whenever they
// change, and the registration health of each group.
import { useEffect, useRef, useState } from 'react';
import type { Scenario } from '../../../lib/scenarios';
import type { Settings } from '../../../lib/settings';
import { detect_hotkey_conflicts_cmd } from '../../../shell/commands';
import { useHealth } from '../../../shell/health';
import { readConflicts, type Conflict } from './rules';

export function useConflicts(settings: Settings, scenarios: Scenario[]): Conflict[] {
  const [conflicts, setConflicts] = useState<Conflict[]>([]);
  const asked = useRef(0);
  useEffect(() => {
    const mine = ++asked.current;
    detect_hotkey_conflicts_cmd({ settings, scenarios }).then(
      (answer) => mine === asked.current && setConflicts(readConflicts(answer)),
      // A failed detection shows no conflicts; the save still checks.
      () => mine === asked.current && setConflicts([]),
    );
  }, [settings, scenarios]);
  useEffect(
    () => () => {
      asked.current += 1;
    },
    [],
  );
  return conflicts;
}

export function useHotkeysTab(settings: Settings, scenarios: Scenario[]) {
  const conflicts = useConflicts(settings, scenarios);
  const { hotkeys } = useHealth();
  return { conflicts, health: hotkeys };
}
