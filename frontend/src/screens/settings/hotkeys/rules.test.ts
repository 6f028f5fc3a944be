// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { HotkeyStatus } from '../../../shell/types';
import { actionLabel, conflictParams, groupDefaults, healthNotice, readConflicts, type HealthGroup, type HealthNotice } from './rules';

describe('hotkey health notices', () => {
  it.each<[string, HotkeyStatus | undefined, HealthGroup, HealthNotice | null]>([
    ['nothing without a status', undefined, 'recording', null],
    ['nothing while registered', { status: 'registered' }, 'recording', null],
    ['a conflict with its reset', { status: 'conflict', detail: 'taken', recovery: { kind: 'resetToDefault' } }, 'recording', { key: 'settings.hotkeys.health.conflict', grant: null, reset: true }],
    ['no reset where the group has no defaults', { status: 'conflict', recovery: { kind: 'resetToDefault' } }, 'scenarios', { key: 'settings.hotkeys.health.conflict', grant: null, reset: false }],
    [
      'a missing Input Monitoring permission with its grant',
      { status: 'permissionDenied', permission: 'inputMonitoring', recovery: { kind: 'grantPermission', permission: 'inputMonitoring' } },
      'scenario_nav_voice',
      { key: 'settings.hotkeys.health.permission_denied', permissionLabel: 'settings.permissions.input_monitoring_label', grant: 'inputMonitoring', reset: false },
    ],
    [
      'a missing microphone',
      { status: 'permissionDenied', permission: 'microphone', recovery: { kind: 'grantPermission', permission: 'microphone' } },
      'recording',
      { key: 'settings.hotkeys.health.permission_denied', permissionLabel: 'settings.permissions.microphone_label', grant: 'microphone', reset: false },
    ],
    [
      'a grant of an unknown permission is not offered',
      { status: 'permissionDenied', permission: 'accessibility', recovery: { kind: 'grantPermission', permission: 'camera' } },
      'settings',
      { key: 'settings.hotkeys.health.permission_denied', permissionLabel: 'settings.permissions.accessibility_label', grant: null, reset: false },
    ],
    ['an invalid binding with its detail', { status: 'invalid', detail: 'bad key', recovery: { kind: 'openHotkeySettings' } }, 'settings', { key: 'settings.hotkeys.health.invalid', detail: 'bad key', grant: null, reset: false }],
  ])('%s', (_name, status, group, notice) => {
    expect(healthNotice(status, group)).toEqual(notice);
  });

  it.each<[HealthGroup, Record<string, string>]>([
    ['recording', { recordingHotkey: 'RightCmd' }],
    ['scenario_picker', { scenarioPickerHotkey: 'RightOption' }],
    ['settings', { settingsHotkey: '' }],
    ['scenario_nav_voice', { voicePrevScenarioHotkey: 'Command+ArrowLeft', voiceNextScenarioHotkey: 'Command+ArrowRight' }],
    ['scenario_nav_selection', { prevScenarioHotkey: 'Option+ArrowLeft', nextScenarioHotkey: 'Option+ArrowRight' }],
    ['scenarios', {}],
  ])('resetting %s sets its defaults', (group, defaults) => {
    expect(groupDefaults(group)).toEqual(defaults);
  });
});

describe('hotkey conflicts', () => {
  const t = (key: string, options?: Record<string, unknown>) => (key === 'settings.hotkeys.actions.Open voice scenarios' ? 'Открыть голосовые сценарии' : String(options?.defaultValue ?? key));

  it.each<[string, unknown, number]>([
    ['triples', [['Ctrl+K', 'Open voice scenarios', 'Fix'], ['F5', 'a', 'b']], 2],
    ['a malformed entry is left out', [['Ctrl+K', 'a'], ['Ctrl+K', 1, 'b'], 'x', ['F5', 'a', 'b']], 1],
    ['no list', { conflicts: [] }, 0],
    ['null', null, 0],
  ])('reads %s', (_name, answer, count) => {
    expect(readConflicts(answer)).toHaveLength(count);
  });

  it('translates built-in action names and keeps scenario titles', () => {
    const [conflict] = readConflicts([['RightCmd', 'Open voice scenarios', 'Перевести на английский']]);
    expect(conflictParams(conflict!, t, (spec) => `<${spec}>`)).toEqual({ hotkey: '<RightCmd>', firstAction: 'Открыть голосовые сценарии', conflictingAction: 'Перевести на английский' });
    expect(actionLabel('Fix v1.2', t)).toBe('Fix v1.2');
  });
});
