// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { resourcesOf } from './index';

function text(language: string, key: string): unknown {
  let node: unknown = resourcesOf(language);
  for (const part of key.split('.')) node = node !== null && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined;
  return node;
}

// The record bar's and the update window's own texts, word for word; null where a language has
// no such plural form.
const TEXTS: [string, string | null, string | null][] = [
  ["bar.ready_to_record_aria", "Parlix готов к записи", "Parlix is ready to record"],
  ["bar.processing_elapsed", "Обработка AI: прошло {{time}}", "AI processing: {{time}} elapsed"],
  ["bar.transcribing_progress", "Распознаю… {{percent}} %", "Transcribing… {{percent}} %"],
  ["bar.no_scenarios", "Сценарии не настроены. Добавьте в настройки.", "No scenarios configured. Add some in Settings."],
  ["bar.scenario_gone", "Сценарий пропал из ленты. Откройте её заново.", "This scenario is no longer in the reel. Open it again."],
  ["bar.stop_hint_suffix", "— остановить · Esc — отмена", "to stop · Esc to cancel"],
  ["bar.transcribing_speech", "Расшифровка речи в текст", "Transcribing speech to text"],
  ["bar.processing_step", "Обработка {{current}} из {{total}}", "Processing {{current}} of {{total}}"],
  ["bar.llm_retry", "Повтор {{attempt}}/{{maxRetries}}…", "Retry {{attempt}}/{{maxRetries}}…"],
  ["bar.insert_without_processing_aria", "Вставить расшифровку без AI-обработки ({{key}})", "Insert transcription without AI processing ({{key}})"],
  ["bar.inserted_without_processing", "Расшифровка вставлена без AI-обработки", "Inserted transcription without AI processing"],
  ["bar.capture_interrupted", "Запись с микрофона оборвалась — распознано только начало", "Microphone recording cut out — only the beginning was transcribed"],
  ["bar.llm_guard_warned", "Ответ модели не прошёл проверку — проверьте вставленный текст", "The model's answer failed the check — review the inserted text"],
  ["bar.low_confidence_one", "{{count}} слово под сомнением", "{{count}} word may be misheard"],
  ["bar.low_confidence_few", "{{count}} слова под сомнением", null],
  ["bar.low_confidence_many", "{{count}} слов под сомнением", null],
  ["bar.low_confidence_other", "{{count}} слов под сомнением", "{{count}} words may be misheard"],
  ["bar.typing_progress", "Печатаю… {{typed}} / {{total}}", "Typing… {{typed}} / {{total}}"],
  ["bar.copy_details_note", "Отчёт заменит текущее содержимое буфера обмена.", "The report replaces the current clipboard contents."],
  ["bar.rack.to_record", "{{key}} — запись", "{{key}} — record"],
  ["bar.rack.stop", "{{key}} — стоп · Esc — отмена", "{{key}} — stop · Esc — cancel"],
  ["bar.rack.step", "Шаг {{current}} из {{total}}", "Step {{current}} of {{total}}"],
  ["bar.rack.failed_step", "Сценарий не выполнен · шаг {{current}}/{{total}}", "Scenario failed · step {{current}}/{{total}}"],
  ["bar.rack.llm_unavailable", "LLM-сценарии недоступны", "LLM scenarios unavailable"],
  ["error.open_settings_aria", "Открыть настройки для исправления ошибки", "Open Settings to fix this error"],
  ["updates.window_title", "Обновление Parlix", "Parlix Update"],
  ["updates.available_title", "Доступна версия {{version}}", "Version {{version}} is available"],
  ["updates.version_line", "Установлена: {{current}} · Новая: {{next}}", "Installed: {{current}} · New: {{next}}"],
  ["updates.update_now", "Обновить", "Update"],
  ["updates.later", "Позже", "Later"],
  ["updates.skip", "Пропустить версию", "Skip This Version"],
  ["updates.no_pending_update", "Нет ожидающего обновления.", "No pending update."],
  ["updates.progress_starting", "Подготовка обновления…", "Preparing update…"],
  ["updates.progress_downloading", "Загрузка обновления…", "Downloading update…"],
  ["updates.progress_downloading_percent", "Загрузка обновления… {{percent}}%", "Downloading update… {{percent}}%"],
  ["updates.progress_installing", "Установка обновления…", "Installing update…"],
  ["updates.progress_relaunching", "Перезапуск Parlix…", "Relaunching Parlix…"],
  ["updates.restart_pending", "Обновление установлено. Перезапустите Parlix, когда закончите работу.", "The update is installed. Restart Parlix when you are done."],
  ["updates.restart_now", "Перезапустить сейчас", "Restart now"],
  ["updates.notes_loading", "Загружаем заметки об обновлении…", "Loading release notes…"],
  ["updates.notes_empty", "Заметки об обновлении не предоставлены.", "No release notes were provided."],
  ["updates.notes_source_unavailable", "Не удалось загрузить заметки: источник недоступен.", "Could not load release notes: source unavailable."],
  ["updates.notes_retry", "Повторить", "Retry"],
  ["updates.changelog_release_count_one", "{{count}} релиз", "{{count}} release"],
  ["updates.changelog_release_count_few", "{{count}} релиза", null],
  ["updates.changelog_release_count_many", "{{count}} релизов", null],
  ["updates.changelog_release_count_other", "{{count}} релизов", "{{count}} releases"],
  ["updates.changelog_release_count", "{{count}} релизов", "{{count}} releases"],
  ["updates.changelog_expand_all", "Развернуть все", "Expand all"],
  ["updates.changelog_collapse_all", "Свернуть все", "Collapse all"],
];

describe('record bar and update window texts', () => {
  it.each(TEXTS)('%s', (key, russian, english) => {
    expect(text('ru', key)).toBe(russian ?? undefined);
    expect(text('en', key)).toBe(english ?? undefined);
  });
});
