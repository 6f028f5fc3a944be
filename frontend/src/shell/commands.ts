// One function per command of the application, named after it, with the argument keys the
// command reads. Screens call commands only through this module; each adds the result types it
// reads. Optional arguments travel as null when not given.
import type { BridgeChannel } from './bridge';
import { invoke } from './invoke';
import type { ConfigApplyResult, HealthSnapshot, RuntimeConfigSnapshot, SaveConfigurationPayload, SttModelSummary } from './types';

type Channel = BridgeChannel<never> | BridgeChannel<unknown>;

export function close_settings(): Promise<null> {
  return invoke('close_settings', {});
}

export function resize_bar_window(args: { contentWidth: number; contentHeight: number; barWindowHeight?: number | null; barCenter?: number | null }): Promise<null> {
  return invoke('resize_bar_window', { contentWidth: args.contentWidth, contentHeight: args.contentHeight, barWindowHeight: args.barWindowHeight ?? null, barCenter: args.barCenter ?? null });
}

export function get_os_locale(): Promise<string> {
  return invoke('get_os_locale', {});
}

export function relaunch_after_update(): Promise<boolean> {
  return invoke('relaunch_after_update', {});
}

export function get_update_changelog(): Promise<unknown[]> {
  return invoke('get_update_changelog', {});
}

export function install_app_update(expectedVersion: string, onProgress: Channel): Promise<null> {
  return invoke('install_app_update', { expectedVersion, onProgress });
}

export function check_for_app_update(): Promise<unknown> {
  return invoke('check_for_app_update', {});
}

export function get_scenario_usage_stats(): Promise<unknown> {
  return invoke('get_scenario_usage_stats', {});
}

export function get_recording_stats(): Promise<unknown> {
  return invoke('get_recording_stats', {});
}

export function get_health_snapshot(): Promise<HealthSnapshot> {
  return invoke('get_health_snapshot', {});
}

export function detect_hotkey_conflicts_cmd(args: { scenarios: unknown[]; settings?: unknown | null }): Promise<string[][]> {
  return invoke('detect_hotkey_conflicts_cmd', { scenarios: args.scenarios, settings: args.settings ?? null });
}

export function get_stt_status_cmd(): Promise<unknown> {
  return invoke('get_stt_status_cmd', {});
}

export function get_audio_devices_cmd(): Promise<unknown[]> {
  return invoke('get_audio_devices_cmd', {});
}

export function provider_delete_api_key(id: string): Promise<null> {
  return invoke('provider_delete_api_key', { id });
}

export function reset_all_settings(): Promise<null> {
  return invoke('reset_all_settings', {});
}

export function round_window_corners(radius: number): Promise<null> {
  return invoke('round_window_corners', { radius });
}

export function begin_record_bar_drag(): Promise<null> {
  return invoke('begin_record_bar_drag', {});
}

export function is_onboarding_done_cmd(): Promise<boolean> {
  return invoke('is_onboarding_done_cmd', {});
}

export function complete_onboarding(): Promise<null> {
  return invoke('complete_onboarding', {});
}

export function open_models_dir_cmd(kind: string): Promise<null> {
  return invoke('open_models_dir_cmd', { kind });
}

export function get_active_downloads_cmd(): Promise<unknown[]> {
  return invoke('get_active_downloads_cmd', {});
}

export function cancel_llm_download_cmd(modelId: string): Promise<null> {
  return invoke('cancel_llm_download_cmd', { modelId });
}

export function download_llm_model_cmd(modelId: string): Promise<string> {
  return invoke('download_llm_model_cmd', { modelId });
}

export function get_llm_downloaded_models_cmd(): Promise<unknown[]> {
  return invoke('get_llm_downloaded_models_cmd', {});
}

export function get_llm_guard_default_cmd(providerId: string, model: string): Promise<unknown> {
  return invoke('get_llm_guard_default_cmd', { providerId, model });
}

export function get_llm_models_cmd(): Promise<unknown[]> {
  return invoke('get_llm_models_cmd', {});
}

export function validate_stt_model_path_cmd(modelPath: string): Promise<string> {
  return invoke('validate_stt_model_path_cmd', { modelPath });
}

export function retry_llm_reasoning_cmd(providerId: string, model: string): Promise<null> {
  return invoke('retry_llm_reasoning_cmd', { providerId, model });
}

export function get_stt_model_replacement_cmd(modelPath: string): Promise<string|null> {
  return invoke('get_stt_model_replacement_cmd', { modelPath });
}

export function get_stt_model_capabilities_cmd(): Promise<Record<string,Record<string,unknown>>|null> {
  return invoke('get_stt_model_capabilities_cmd', {});
}

export function get_stt_downloaded_models_cmd(): Promise<unknown[]> {
  return invoke('get_stt_downloaded_models_cmd', {});
}

export function get_stt_models_cmd(): Promise<SttModelSummary[]> {
  return invoke('get_stt_models_cmd', {});
}

export function cancel_stt_download_cmd(modelId: string): Promise<null> {
  return invoke('cancel_stt_download_cmd', { modelId });
}

export function download_stt_model_cmd(modelId: string): Promise<string> {
  return invoke('download_stt_model_cmd', { modelId });
}

export function request_input_monitoring_permission(): Promise<boolean> {
  return invoke('request_input_monitoring_permission', {});
}

export function check_input_monitoring_permission(): Promise<boolean> {
  return invoke('check_input_monitoring_permission', {});
}

export function request_microphone_permission(): Promise<boolean> {
  return invoke('request_microphone_permission', {});
}

export function check_microphone_permission(): Promise<boolean> {
  return invoke('check_microphone_permission', {});
}

export function request_accessibility_permission(): Promise<boolean> {
  return invoke('request_accessibility_permission', {});
}

export function open_permission_settings(permission: string): Promise<null> {
  return invoke('open_permission_settings', { permission });
}

export function get_required_permissions(): Promise<string[]> {
  return invoke('get_required_permissions', {});
}

export function check_accessibility_permission(): Promise<boolean> {
  return invoke('check_accessibility_permission', {});
}

export function stop_hotkey_capture(): Promise<null> {
  return invoke('stop_hotkey_capture', {});
}

export function start_hotkey_capture(allowModifierOnly: boolean): Promise<null> {
  return invoke('start_hotkey_capture', { allowModifierOnly });
}

export function reregister_hotkeys(): Promise<null> {
  return invoke('reregister_hotkeys', {});
}

export function history_apply_as_defaults(entryId: string, recognitionId: string, expected: unknown[]): Promise<RuntimeConfigSnapshot> {
  return invoke('history_apply_as_defaults', { entryId, recognitionId, expected });
}

export function history_defaults_diff(entryId: string, recognitionId: string): Promise<unknown[]> {
  return invoke('history_defaults_diff', { entryId, recognitionId });
}

export function history_retranscribe(entryId: string, params: unknown): Promise<unknown> {
  return invoke('history_retranscribe', { entryId, params });
}

export function history_cancel_job(jobId: number): Promise<null> {
  return invoke('history_cancel_job', { jobId });
}

export function history_run_scenario(args: { entryId: string; recognitionId?: string | null; scenarioId: string; providerId?: string | null; model?: string | null }): Promise<unknown> {
  return invoke('history_run_scenario', { entryId: args.entryId, recognitionId: args.recognitionId ?? null, scenarioId: args.scenarioId, providerId: args.providerId ?? null, model: args.model ?? null });
}

export function history_scenarios_for(args: { entryId: string; recognitionId?: string | null; providerId?: string | null }): Promise<unknown[]> {
  return invoke('history_scenarios_for', { entryId: args.entryId, recognitionId: args.recognitionId ?? null, providerId: args.providerId ?? null });
}

export function history_copy(entryId: string, target: unknown): Promise<null> {
  return invoke('history_copy', { entryId, target });
}

export function history_release_ephemeral(entryId: string): Promise<null> {
  return invoke('history_release_ephemeral', { entryId });
}

export function history_retry_save(): Promise<null> {
  return invoke('history_retry_save', {});
}

export function history_status(): Promise<unknown> {
  return invoke('history_status', {});
}

export function history_retention_preview(days: number): Promise<unknown> {
  return invoke('history_retention_preview', { days });
}

export function history_storage_stats(): Promise<unknown> {
  return invoke('history_storage_stats', {});
}

export function history_delete_content(kind: string): Promise<null> {
  return invoke('history_delete_content', { kind });
}

export function history_clear(): Promise<null> {
  return invoke('history_clear', {});
}

export function history_delete(entryId: string): Promise<null> {
  return invoke('history_delete', { entryId });
}

export function history_audio(args: { entryId: string; variant?: string | null }): Promise<ArrayBuffer> {
  return invoke('history_audio', { entryId: args.entryId, variant: args.variant ?? null });
}

export function history_entry(entryId: string): Promise<unknown> {
  return invoke('history_entry', { entryId });
}

export function history_filters(): Promise<unknown> {
  return invoke('history_filters', {});
}

export function history_list(query: unknown): Promise<unknown> {
  return invoke('history_list', { query });
}

export function open_update_window(): Promise<null> {
  return invoke('open_update_window', {});
}

export function discard_flow_recovery(sessionId: number): Promise<null> {
  return invoke('discard_flow_recovery', { sessionId });
}

export function resume_flow_recovery(sessionId: number): Promise<null> {
  return invoke('resume_flow_recovery', { sessionId });
}

export function copy_error_report(report: unknown): Promise<null> {
  return invoke('copy_error_report', { report });
}

export function build_error_report(report: unknown): Promise<string> {
  return invoke('build_error_report', { report });
}

export function take_settings_route(): Promise<unknown> {
  return invoke('take_settings_route', {});
}

export function open_settings_with_route(args: { target: unknown; recoverySessionId?: number | null }): Promise<null> {
  return invoke('open_settings_with_route', { target: args.target, recoverySessionId: args.recoverySessionId ?? null });
}

export function open_settings(): Promise<null> {
  return invoke('open_settings', {});
}

export function insert_transcription_without_processing(sessionId: number): Promise<unknown> {
  return invoke('insert_transcription_without_processing', { sessionId });
}

export function retry_flow_scenario(sessionId?: number | null): Promise<unknown> {
  return invoke('retry_flow_scenario', { sessionId: sessionId ?? null });
}

export function enhance_mic_check_cmd(): Promise<string> {
  return invoke('enhance_mic_check_cmd', {});
}

export function stop_mic_monitor_cmd(): Promise<unknown> {
  return invoke('stop_mic_monitor_cmd', {});
}

export function start_mic_diagnostics_cmd(onFrame: Channel): Promise<null> {
  return invoke('start_mic_diagnostics_cmd', { onFrame });
}

export function subscribe_audio_level(onAudioLevel: Channel): Promise<null> {
  return invoke('subscribe_audio_level', { onAudioLevel });
}

export function sso_revoke(): Promise<null> {
  return invoke('sso_revoke', {});
}

export function sso_status(): Promise<unknown> {
  return invoke('sso_status', {});
}

export function sso_cancel_authorize(): Promise<null> {
  return invoke('sso_cancel_authorize', {});
}

export function sso_start_authorize(): Promise<string> {
  return invoke('sso_start_authorize', {});
}

export function get_engine_memory_cmd(): Promise<unknown> {
  return invoke('get_engine_memory_cmd', {});
}

export function verify_local_engine_cmd(): Promise<string> {
  return invoke('verify_local_engine_cmd', {});
}

export function verify_sso_provider(providerId: string): Promise<string> {
  return invoke('verify_sso_provider', { providerId });
}

export function verify_model_and_save(input: unknown, model: string): Promise<unknown> {
  return invoke('verify_model_and_save', { input, model });
}

export function verify_and_save_provider(input: unknown): Promise<unknown> {
  return invoke('verify_and_save_provider', { input });
}

export function get_reasoning_levels(providerId: string, model: string): Promise<string[]> {
  return invoke('get_reasoning_levels', { providerId, model });
}

export function get_saved_provider_models(args: { providerId: string; cursor?: string | null }): Promise<unknown> {
  return invoke('get_saved_provider_models', { providerId: args.providerId, cursor: args.cursor ?? null });
}

export function save_configuration(payload: SaveConfigurationPayload): Promise<ConfigApplyResult> {
  return invoke('save_configuration', { payload });
}

export function check_stt_term_coverage_cmd(): Promise<unknown> {
  return invoke('check_stt_term_coverage_cmd', {});
}

export function test_stt_model(settings: unknown): Promise<string> {
  return invoke('test_stt_model', { settings });
}

export function dismiss_flow_notice(): Promise<null> {
  return invoke('dismiss_flow_notice', {});
}

export function cancel_flow_session(sessionId?: number | null): Promise<unknown> {
  return invoke('cancel_flow_session', { sessionId: sessionId ?? null });
}

export function advance_flow_hotkey(args: { sessionId?: number | null; source: string }): Promise<unknown> {
  return invoke('advance_flow_hotkey', { sessionId: args.sessionId ?? null, source: args.source });
}

export function confirm_flow_scenario(args: { rosterRevision: number; scenarioId?: string | null; sessionId?: number | null }): Promise<unknown> {
  return invoke('confirm_flow_scenario', { rosterRevision: args.rosterRevision, scenarioId: args.scenarioId ?? null, sessionId: args.sessionId ?? null });
}

export function browse_flow_scenario(args: { direction: number; scenarioKind?: string | null; sessionId?: number | null }): Promise<unknown> {
  return invoke('browse_flow_scenario', { direction: args.direction, scenarioKind: args.scenarioKind ?? null, sessionId: args.sessionId ?? null });
}

export function get_flow_view(): Promise<unknown> {
  return invoke('get_flow_view', {});
}

export function open_logs_folder(): Promise<null> {
  return invoke('open_logs_folder', {});
}

export function get_configuration_snapshot(): Promise<RuntimeConfigSnapshot> {
  return invoke('get_configuration_snapshot', {});
}

// For each hotkey spec, the parts whose key the keyboard map has no key for.
export function get_unmapped_hotkey_keys(hotkeys: string[]): Promise<string[][]> {
  return invoke('get_unmapped_hotkey_keys', { hotkeys });
}
