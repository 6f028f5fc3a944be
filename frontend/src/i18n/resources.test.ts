// @vitest-environment node
import { beforeAll, describe, expect, it } from 'vitest';
import type { i18n as I18n } from 'i18next';
import { translations } from '../test/i18n';
import { resourcesOf } from './index';

const CODES = {
  llm: 'timeout connection_failed request_error http_error rate_limited server_error bad_request context_exceeded model_unavailable parse_error empty_response reasoning_only truncated guard_blocked unprocessed not_chatgpt_provider provider_missing',
  download: 'connection_failed server_error cancelled stream_error write_error incomplete empty_file digest_mismatch invalid_range changed digest_missing archive_too_large digest_failed extract_incomplete',
  history: 'disabled not_found copy_empty audio_missing io provider_unavailable model_missing override_invalid input_missing selection_missing scenario_missing stt_busy defaults_stale model_unavailable audio_format',
  engine: 'model_missing start_failed not_ready stopped',
  stt: 'model_path_conflict timeout model_onnx_unsupported',
  permission: 'accessibility_missing microphone_missing accessibility_missing_typing',
  output: 'secure_input_active failed typing_stopped typing_cancelled typing_failed typing_stopped_secure_input typing_stopped_failed typing_nothing_printable platform_unsupported typing_secure_input',
  clipboard: 'read_error write_error restore_error',
  audio: 'capture.resource_busy voice.unavailable voice.route_unsupported voice.format_unsupported raw.unavailable raw.stream_failed capture.render_failed capture.discontinuity capture.processing_failed',
  sso: 'port_busy timeout cancelled state_mismatch oauth_error callback_failed no_entitlement no_account_id token_exchange_failed session_expired refresh_failed rate_limited',
  provider: 'authRejected profileOrUrlMismatch rateLimited temporarilyUnavailable networkFailure missingFields invalidUrl keyRequired persistence_failed modelRequired unsupportedProfile insecureTransport insecure_transport persistence_incomplete',
  scenario: 'unavailable roster_stale none_enabled selection_required voice_required voice_instruction_required',
  operation: 'cancelled',
  recording: 'no_speech',
  pipeline: 'empty',
  flow: 'frontmost_unknown',
  hotkey: 'conflict unknown_key toggle_key input_monitoring_required accessibility_required capture_failed',
};
const ALL_CODES = Object.entries(CODES).flatMap(([group, names]) => names.split(' ').map((n) => `${group}.${n}`));

// Texts other parts of the application rely on, word for word.
const GIVEN: [string, string, string][] = [
  ['llm.timeout', 'LLM не ответил за отведённое время. Проверьте подключение или попробуйте другой endpoint.', 'LLM did not respond within the configured time. Check your connection or try a different endpoint.'],
  ['llm.request_error', 'Ошибка обращения к LLM: {{fallback}}', 'LLM request error: {{fallback}}'],
  ['llm.http_error', 'LLM вернул HTTP {{status}}. {{detail}}', 'LLM returned HTTP {{status}}. {{detail}}'],
  ['llm.rate_limited', 'Слишком много запросов к LLM. {{detail}}', 'Too many requests to the LLM. {{detail}}'],
  ['llm.server_error', 'LLM-провайдер вернул ошибку сервера. {{detail}}', 'The LLM provider returned a server error. {{detail}}'],
  ['llm.bad_request', 'LLM отклонил запрос. {{detail}}', 'The LLM rejected the request. {{detail}}'],
  ['llm.context_exceeded', 'Текст не помещается в контекст модели. Сократите его или выберите модель с большим контекстом. {{detail}}', "The text does not fit in the model's context. Shorten it or pick a model with a larger context. {{detail}}"],
  ['llm.model_unavailable', 'Модель недоступна у провайдера. {{detail}}', 'The model is unavailable at this provider. {{detail}}'],
  ['llm.truncated', 'Ответ модели обрезан лимитом токенов — исходный текст сохранён. Увеличьте лимит токенов шага.', "The model's answer hit the token limit — your text was kept. Raise the step's token limit."],
  ['llm.guard_blocked', 'Ответ модели не прошёл проверку — исходный текст сохранён.', "The model's answer failed the check — your text was kept."],
  ['llm.unprocessed', 'Ошибка провайдера. Текст вставлен без обработки.', 'Provider error. Text inserted without processing.'],
  ['llm.provider_missing', 'Шаг {{step}}: не найден провайдер для модели «{{model}}».', 'Step {{step}}: no provider found for model “{{model}}”.'],
  ['llm.parse_error', 'Не удалось разобрать ответ LLM. Возможно, endpoint вернул неожиданный формат.', 'Could not parse the LLM response. The endpoint may have returned an unexpected format.'],
  ['download.server_error', 'Сервер загрузки вернул HTTP {{status}}.', 'Download server returned HTTP {{status}}.'],
  ['download.incomplete', 'Загрузка неполная: получено {{received}} из {{expected}} байт. Попробуйте снова.', 'Download incomplete: received {{received}} of {{expected}} bytes. Try again.'],
  ['download.archive_too_large', 'Архив модели распаковывается сверх допустимого размера ({{limit}} байт) — загрузка прервана.', 'The model archive expands beyond the allowed size ({{limit}} bytes) — download aborted.'],
  ['download.digest_mismatch', 'Скачанный файл не совпал с опубликованной контрольной суммой — модель не установлена. Попробуйте скачать заново.', 'The downloaded file does not match the published checksum — the model was not installed. Try downloading again.'],
  ['history.io', 'Не удалось обновить историю на диске (записей: {{count}}). Проверьте свободное место.', 'Could not update history on disk (entries: {{count}}). Check free disk space.'],
  ['history.stt_busy', 'Parlix сейчас диктует — распознать заново можно после диктовки', 'Parlix is dictating — transcribe again after dictation'],
  ['stt.model_path_conflict', 'Своя модель с именем {{name}} уже зарегистрирована в другой папке.', 'A custom model named {{name}} is already registered in another folder.'],
  ['stt.timeout', 'Распознавание речи зависло и было перезапущено. Попробуйте ещё раз.', 'Speech recognition stalled and was restarted. Try again.'],
  ['sso.port_busy', 'Порты 1455/1457 заняты (возможно, запущен Codex CLI). Закройте его и повторите.', 'Ports 1455/1457 are busy (Codex CLI might be running). Close it and try again.'],
  ['sso.timeout', 'Вход не завершён за 5 минут. Повторите.', 'Sign-in did not complete within 5 minutes. Try again.'],
  ['sso.oauth_error', 'Ошибка авторизации: {{fallback}}', 'Authorization error: {{fallback}}'],
  ['sso.callback_failed', 'Не удалось завершить вход: {{fallback}}', 'Could not complete sign-in: {{fallback}}'],
  ['sso.token_exchange_failed', 'Ошибка обмена токена: {{fallback}}', 'Token exchange failed: {{fallback}}'],
  ['scenario.unavailable', 'Сценарий недоступен: {{fallback}}', 'Scenario unavailable: {{fallback}}'],
  ['scenario.roster_stale', 'Лента устарела — откройте её заново.', 'The reel is out of date — open it again.'],
  ['output.typing_stopped', 'Остановлено: напечатано {{typed}} из {{total}}', 'Stopped: typed {{typed}} of {{total}}'],
  ['output.typing_failed', 'Не удалось напечатать текст ({{detail}}): ничего не напечатано.', 'Could not type the text ({{detail}}): nothing was typed.'],
  ['output.typing_stopped_failed', 'Остановлено из-за сбоя: напечатано {{typed}} из {{total}}.', 'Stopped by an error: typed {{typed}} of {{total}}.'],
  ['hotkey.conflict', 'Настройки не сохранены: комбинация {{hotkey}} назначена действиям «{{firstAction}}» и «{{conflictingAction}}». Прежние назначения сохранены.', 'Settings were not saved: {{hotkey}} is assigned to both {{firstAction}} and {{conflictingAction}}. Previous assignments were kept.'],
  ['hotkey.unknown_key', 'Настройки не сохранены: «{{action}}» — клавишу в {{hotkey}} нельзя назначить хоткеем.', 'Settings were not saved: {{action}} — the key in {{hotkey}} cannot be used as a shortcut.'],
  ['hotkey.toggle_key', 'Настройки не сохранены: «{{action}}» — {{hotkey}}: CapsLock — клавиша-переключатель, её нельзя назначить.', 'Settings were not saved: {{action}} — {{hotkey}}: CapsLock is a toggle key and cannot be assigned.'],
  ['audio.capture.resource_busy', 'Микрофон уже используется другой операцией. Повторите через момент.', 'Microphone is already in use by another operation. Try again in a moment.'],
  ['recording.no_speech', 'Речь не распознана.', 'No speech recognized.'],
  ['pipeline.empty', 'Сценарий вернул пустой результат — вставлять нечего.', 'The scenario returned an empty result — nothing to insert.'],
  ['operation.cancelled', 'Операция отменена.', 'The operation was cancelled.'],
];

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*([\w.]+)\s*\}\}/g)].map((m) => m[1] ?? '').sort();

function leaves(node: unknown, prefix = '', out = new Map<string, string>()): Map<string, string> {
  if (typeof node === 'string') out.set(prefix, node);
  else if (node && typeof node === 'object') for (const [k, v] of Object.entries(node)) leaves(v, prefix ? `${prefix}.${k}` : k, out);
  return out;
}

const PLURAL = /_(zero|one|two|few|many|other)$/;

// Every source file of the front end but the tests, as text.
const SOURCES = import.meta.glob<string>(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx', '!../test/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

let ru: I18n;
let en: I18n;
beforeAll(async () => {
  ru = await translations('ru');
  en = await translations('en');
});

describe('translation resources', () => {
  it('hold the 120 error codes in both languages and no others', () => {
    // 117, the refusal of a key over plain HTTP (its check answer and its save error), and a
    // verified provider that could be neither saved nor rolled back.
    expect(ALL_CODES).toHaveLength(120);
    for (const language of ['ru', 'en']) {
      const errors = resourcesOf(language).errors as Record<string, string>;
      // A code's bare text, for an error of it that carries no parameters, is no code of its own.
      const bare = Object.keys(errors).filter((key) => key.endsWith('_bare'));
      expect(bare.map((key) => key.slice(0, -'_bare'.length)).filter((code) => !ALL_CODES.includes(code))).toEqual([]);
      expect(Object.keys(errors).filter((key) => !bare.includes(key)).sort()).toEqual([...ALL_CODES].sort());
      for (const code of ALL_CODES) expect(errors[code]?.trim(), `${language} ${code}`).toBeTruthy();
    }
  });

  it.each(GIVEN)('%s has its given texts', (code, ruText, enText) => {
    expect((resourcesOf('ru').errors as Record<string, string>)[code]).toBe(ruText);
    expect((resourcesOf('en').errors as Record<string, string>)[code]).toBe(enText);
  });

  it('send no one to facilities of another system', () => {
    for (const language of ['ru', 'en']) {
      for (const [key, text] of leaves(resourcesOf(language))) {
        expect(text, `${language} ${key}`).not.toMatch(/System Settings|Keychain|Dock|⌘|macOS|Velmora/);
      }
    }
  });

  it('have the same keys and placeholders in both languages', () => {
    const strip = (map: Map<string, string>) => {
      const out = new Map<string, string[]>();
      for (const [key, text] of map) out.set(key.replace(PLURAL, ''), placeholders(text));
      return out;
    };
    const r = strip(leaves(resourcesOf('ru')));
    const e = strip(leaves(resourcesOf('en')));
    expect([...r.keys()].sort()).toEqual([...e.keys()].sort());
    for (const [key, names] of r) expect(names, key).toEqual(e.get(key));
  });

  it('hold every key the code uses', () => {
    const used = new Set<string>();
    expect(Object.keys(SOURCES).length).toBeGreaterThan(20);
    for (const text of Object.values(SOURCES)) {
      for (const m of text.matchAll(/\bt\(\s*'([a-z_][\w.-]*)'/g)) used.add(m[1]!);
      for (const m of text.matchAll(/i18nKey="([^"]+)"/g)) used.add(m[1]!);
      for (const m of text.matchAll(/'(window\.(?:main|settings|update)_title)'/g)) used.add(m[1]!);
    }
    expect(used.size).toBeGreaterThan(10);
    for (const key of used) {
      expect(ru.exists(key, { lng: 'ru', fallbackLng: false }), `ru ${key}`).toBe(true);
      expect(en.exists(key, { lng: 'en', fallbackLng: false }), `en ${key}`).toBe(true);
    }
  });

  it.each<[string, string, string, string]>([
    ['window.main_title', 'Parlix', 'Parlix', ''],
    ['window.settings_title', 'Настройки Parlix', 'Parlix Settings', ''],
    ['window.update_title', 'Обновление Parlix', 'Parlix Update', ''],
  ])('titles: %s', (key, ruText, enText) => {
    expect(ru.t(key)).toBe(ruText);
    expect(en.t(key)).toBe(enText);
  });

  it.each<[number, string, string]>([
    [1, '1 релиз', '1 release'],
    [3, '3 релиза', '3 releases'],
    [5, '5 релизов', '5 releases'],
    [21, '21 релиз', '21 releases'],
  ])('chooses the plural form for %i', (count, ruText, enText) => {
    expect(ru.t('updates.changelog_release_count', { count })).toBe(ruText);
    expect(en.t('updates.changelog_release_count', { count })).toBe(enText);
  });

  it('falls back to English for a language without resources', async () => {
    const de = await translations('de');
    expect(de.language).toBe('de');
    expect(de.t('window.settings_title')).toBe('Parlix Settings');
  });
});
