import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createChannel } from './bridge';
import * as c from './commands';
import { installBridge, type NativeSide } from '../test/mockBridge';

let native: NativeSide;
let channel: ReturnType<typeof createChannel>;
let CH: string;

beforeAll(() => {
  native = installBridge('settings');
  channel = createChannel(() => {});
  CH = `__CHANNEL__:${channel.id}`;
});

beforeEach(() => {
  native.reset();
});

// Every command the front end calls, its call and the argument object it must send.
const table = (): [string, () => Promise<unknown>, Record<string, unknown>][] => [
  ['close_settings', () => c.close_settings(), {}],
  ['resize_bar_window', () => c.resize_bar_window({ contentWidth: 7, contentHeight: 7 }), { contentWidth: 7, contentHeight: 7, barWindowHeight: null, barCenter: null }],
  ['get_os_locale', () => c.get_os_locale(), {}],
  ['relaunch_after_update', () => c.relaunch_after_update(), {}],
  ['get_update_changelog', () => c.get_update_changelog(), {}],
  ['install_app_update', () => c.install_app_update('s', channel), { expectedVersion: 's', onProgress: 'CH' }],
  ['check_for_app_update', () => c.check_for_app_update(), {}],
  ['get_scenario_usage_stats', () => c.get_scenario_usage_stats(), {}],
  ['get_recording_stats', () => c.get_recording_stats(), {}],
  ['get_health_snapshot', () => c.get_health_snapshot(), {}],
  ['detect_hotkey_conflicts_cmd', () => c.detect_hotkey_conflicts_cmd({ scenarios: [1] }), { scenarios: [1], settings: null }],
  ['get_stt_status_cmd', () => c.get_stt_status_cmd(), {}],
  ['get_audio_devices_cmd', () => c.get_audio_devices_cmd(), {}],
  ['provider_delete_api_key', () => c.provider_delete_api_key('s'), { id: 's' }],
  ['reset_all_settings', () => c.reset_all_settings(), {}],
  ['round_window_corners', () => c.round_window_corners(7), { radius: 7 }],
  ['begin_record_bar_drag', () => c.begin_record_bar_drag(), {}],
  ['is_onboarding_done_cmd', () => c.is_onboarding_done_cmd(), {}],
  ['complete_onboarding', () => c.complete_onboarding(), {}],
  ['open_models_dir_cmd', () => c.open_models_dir_cmd('s'), { kind: 's' }],
  ['get_active_downloads_cmd', () => c.get_active_downloads_cmd(), {}],
  ['cancel_llm_download_cmd', () => c.cancel_llm_download_cmd('s'), { modelId: 's' }],
  ['download_llm_model_cmd', () => c.download_llm_model_cmd('s'), { modelId: 's' }],
  ['get_llm_downloaded_models_cmd', () => c.get_llm_downloaded_models_cmd(), {}],
  ['get_llm_guard_default_cmd', () => c.get_llm_guard_default_cmd('s', 's'), { providerId: 's', model: 's' }],
  ['get_llm_models_cmd', () => c.get_llm_models_cmd(), {}],
  ['validate_stt_model_path_cmd', () => c.validate_stt_model_path_cmd('s'), { modelPath: 's' }],
  ['retry_llm_reasoning_cmd', () => c.retry_llm_reasoning_cmd('s', 's'), { providerId: 's', model: 's' }],
  ['get_stt_model_replacement_cmd', () => c.get_stt_model_replacement_cmd('s'), { modelPath: 's' }],
  ['get_stt_model_capabilities_cmd', () => c.get_stt_model_capabilities_cmd(), {}],
  ['get_stt_downloaded_models_cmd', () => c.get_stt_downloaded_models_cmd(), {}],
  ['get_stt_models_cmd', () => c.get_stt_models_cmd(), {}],
  ['cancel_stt_download_cmd', () => c.cancel_stt_download_cmd('s'), { modelId: 's' }],
  ['download_stt_model_cmd', () => c.download_stt_model_cmd('s'), { modelId: 's' }],
  ['request_input_monitoring_permission', () => c.request_input_monitoring_permission(), {}],
  ['check_input_monitoring_permission', () => c.check_input_monitoring_permission(), {}],
  ['request_microphone_permission', () => c.request_microphone_permission(), {}],
  ['check_microphone_permission', () => c.check_microphone_permission(), {}],
  ['request_accessibility_permission', () => c.request_accessibility_permission(), {}],
  ['open_permission_settings', () => c.open_permission_settings('s'), { permission: 's' }],
  ['get_required_permissions', () => c.get_required_permissions(), {}],
  ['check_accessibility_permission', () => c.check_accessibility_permission(), {}],
  ['stop_hotkey_capture', () => c.stop_hotkey_capture(), {}],
  ['start_hotkey_capture', () => c.start_hotkey_capture(true), { allowModifierOnly: true }],
  ['reregister_hotkeys', () => c.reregister_hotkeys(), {}],
  ['history_apply_as_defaults', () => c.history_apply_as_defaults('s', 's', [1]), { entryId: 's', recognitionId: 's', expected: [1] }],
  ['history_defaults_diff', () => c.history_defaults_diff('s', 's'), { entryId: 's', recognitionId: 's' }],
  ['history_retranscribe', () => c.history_retranscribe('s', { v: 1 }), { entryId: 's', params: { v: 1 } }],
  ['history_cancel_job', () => c.history_cancel_job(7), { jobId: 7 }],
  ['history_run_scenario', () => c.history_run_scenario({ entryId: 's', scenarioId: 's' }), { entryId: 's', recognitionId: null, scenarioId: 's', providerId: null, model: null }],
  ['history_scenarios_for', () => c.history_scenarios_for({ entryId: 's' }), { entryId: 's', recognitionId: null, providerId: null }],
  ['history_copy', () => c.history_copy('s', { v: 1 }), { entryId: 's', target: { v: 1 } }],
  ['history_release_ephemeral', () => c.history_release_ephemeral('s'), { entryId: 's' }],
  ['history_retry_save', () => c.history_retry_save(), {}],
  ['history_status', () => c.history_status(), {}],
  ['history_retention_preview', () => c.history_retention_preview(7), { days: 7 }],
  ['history_storage_stats', () => c.history_storage_stats(), {}],
  ['history_delete_content', () => c.history_delete_content('s'), { kind: 's' }],
  ['history_clear', () => c.history_clear(), {}],
  ['history_delete', () => c.history_delete('s'), { entryId: 's' }],
  ['history_audio', () => c.history_audio({ entryId: 's' }), { entryId: 's', variant: null }],
  ['history_entry', () => c.history_entry('s'), { entryId: 's' }],
  ['history_filters', () => c.history_filters(), {}],
  ['history_list', () => c.history_list({ v: 1 }), { query: { v: 1 } }],
  ['open_update_window', () => c.open_update_window(), {}],
  ['discard_flow_recovery', () => c.discard_flow_recovery(7), { sessionId: 7 }],
  ['resume_flow_recovery', () => c.resume_flow_recovery(7), { sessionId: 7 }],
  ['copy_error_report', () => c.copy_error_report({ v: 1 }), { report: { v: 1 } }],
  ['build_error_report', () => c.build_error_report({ v: 1 }), { report: { v: 1 } }],
  ['take_settings_route', () => c.take_settings_route(), {}],
  ['open_settings_with_route', () => c.open_settings_with_route({ target: { v: 1 } }), { target: { v: 1 }, recoverySessionId: null }],
  ['open_settings', () => c.open_settings(), {}],
  ['insert_transcription_without_processing', () => c.insert_transcription_without_processing(7), { sessionId: 7 }],
  ['retry_flow_scenario', () => c.retry_flow_scenario(), { sessionId: null }],
  ['enhance_mic_check_cmd', () => c.enhance_mic_check_cmd(), {}],
  ['stop_mic_monitor_cmd', () => c.stop_mic_monitor_cmd(), {}],
  ['start_mic_diagnostics_cmd', () => c.start_mic_diagnostics_cmd(channel), { onFrame: 'CH' }],
  ['subscribe_audio_level', () => c.subscribe_audio_level(channel), { onAudioLevel: 'CH' }],
  ['sso_revoke', () => c.sso_revoke(), {}],
  ['sso_status', () => c.sso_status(), {}],
  ['sso_cancel_authorize', () => c.sso_cancel_authorize(), {}],
  ['sso_start_authorize', () => c.sso_start_authorize(), {}],
  ['get_engine_memory_cmd', () => c.get_engine_memory_cmd(), {}],
  ['verify_local_engine_cmd', () => c.verify_local_engine_cmd(), {}],
  ['verify_sso_provider', () => c.verify_sso_provider('s'), { providerId: 's' }],
  ['verify_model_and_save', () => c.verify_model_and_save({ v: 1 }, 's'), { input: { v: 1 }, model: 's' }],
  ['verify_and_save_provider', () => c.verify_and_save_provider({ v: 1 }), { input: { v: 1 } }],
  ['get_reasoning_levels', () => c.get_reasoning_levels('s', 's'), { providerId: 's', model: 's' }],
  ['get_saved_provider_models', () => c.get_saved_provider_models({ providerId: 's' }), { providerId: 's', cursor: null }],
  ['save_configuration', () => c.save_configuration({ v: 1 } as never), { payload: { v: 1 } }],
  ['check_stt_term_coverage_cmd', () => c.check_stt_term_coverage_cmd(), {}],
  ['test_stt_model', () => c.test_stt_model({ v: 1 }), { settings: { v: 1 } }],
  ['dismiss_flow_notice', () => c.dismiss_flow_notice(), {}],
  ['cancel_flow_session', () => c.cancel_flow_session(), { sessionId: null }],
  ['advance_flow_hotkey', () => c.advance_flow_hotkey({ source: 's' }), { sessionId: null, source: 's' }],
  ['confirm_flow_scenario', () => c.confirm_flow_scenario({ rosterRevision: 7 }), { rosterRevision: 7, scenarioId: null, sessionId: null }],
  ['browse_flow_scenario', () => c.browse_flow_scenario({ direction: 7 }), { direction: 7, scenarioKind: null, sessionId: null }],
  ['get_flow_view', () => c.get_flow_view(), {}],
  ['open_logs_folder', () => c.open_logs_folder(), {}],
  ['get_configuration_snapshot', () => c.get_configuration_snapshot(), {}],
  ['get_unmapped_hotkey_keys', () => c.get_unmapped_hotkey_keys(['RightCmd']), { hotkeys: ['RightCmd'] }],
];

describe('command module', () => {
  it('has one function per command the front end calls, and none for the statistics of the models', () => {
    expect(table()).toHaveLength(101);
    const exported = Object.keys(c).sort();
    expect(exported).toEqual(table().map(([name]) => name).sort());
    expect(exported).not.toContain('get_llm_stats');
  });

  it.each(table().map(([name, call, args]) => [name, call, args] as const))('%s sends its name and keys', async (name, call, args) => {
    native.commands.set(name, () => null);
    await call();
    const sent = native.invoked(name);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.payload).toEqual(JSON.parse(JSON.stringify(args).replaceAll('"CH"', JSON.stringify(CH))));
  });

  it('passes a refusal on unchanged', async () => {
    native.commands.set('open_logs_folder', () => {
      throw 'IO: no folder';
    });
    await expect(c.open_logs_folder()).rejects.toBe('IO: no folder');
  });

  it('sends given optional arguments', async () => {
    native.commands.set('confirm_flow_scenario', () => null);
    await c.confirm_flow_scenario({ rosterRevision: 4, scenarioId: 'fix-grammar', sessionId: 9 });
    expect(native.invoked('confirm_flow_scenario')[0]!.payload).toEqual({ rosterRevision: 4, scenarioId: 'fix-grammar', sessionId: 9 });
  });
});
