import { render, screen } from '@testing-library/react';
import { Trans, I18nextProvider } from 'react-i18next';
import { beforeAll, describe, expect, it } from 'vitest';
import type { i18n as I18n } from 'i18next';
import { translations } from '../test/i18n';
import { errorCode, isCancellation, localizeError, localizeErrorByCode } from './errors';

let ru: I18n;
let en: I18n;
beforeAll(async () => {
  ru = await translations('ru');
  en = await translations('en');
});

const structured = (code: string, params: Record<string, string> | undefined, fallback: string) =>
  JSON.stringify(params ? { code, params, fallback } : { code, fallback });

describe('localizeError', () => {
  it('names hotkey actions in the window language', () => {
    const text = structured('hotkey.conflict', { hotkey: 'F5', firstAction: 'Open settings', conflictingAction: 'Next voice scenario' }, 'conflict');
    expect(localizeError(text, ru.t)).toBe(
      'Настройки не сохранены: комбинация F5 назначена действиям «Открыть настройки» и «Следующий голосовой сценарий». Прежние назначения сохранены.',
    );
    expect(localizeError(text, en.t)).toBe(
      'Settings were not saved: F5 is assigned to both Open settings and Next voice scenario. Previous assignments were kept.',
    );
  });

  it.each<[string, 'en' | 'ru', string, Record<string, string>, string]>([
    ['a clash of a modifier key', 'en', 'hotkey.conflict', { hotkey: 'RightOption', firstAction: 'Open voice scenarios', conflictingAction: 'Open selected-text scenarios' }, 'Settings were not saved: R Alt is assigned to both Open voice scenarios and Open selected-text scenarios. Previous assignments were kept.'],
    ['a clash of a modifier key', 'ru', 'hotkey.conflict', { hotkey: 'RightOption', firstAction: 'Open voice scenarios', conflictingAction: 'Open selected-text scenarios' }, 'Настройки не сохранены: комбинация R Alt назначена действиям «Открыть голосовые сценарии» и «Открыть сценарии для выделенного текста». Прежние назначения сохранены.'],
    ['a clash of a chord with a scenario', 'en', 'hotkey.conflict', { hotkey: 'Cmd+ArrowLeft', firstAction: 'Previous voice scenario', conflictingAction: 'Fix grammar' }, 'Settings were not saved: Super + ← is assigned to both Previous voice scenario and Fix grammar. Previous assignments were kept.'],
    ['a refused toggle key', 'ru', 'hotkey.toggle_key', { hotkey: 'Option+CapsLock', action: 'Open settings' }, 'Настройки не сохранены: «Открыть настройки» — Alt + CapsLock: CapsLock — клавиша-переключатель, её нельзя назначить.'],
    ['a refused unknown key', 'en', 'hotkey.unknown_key', { hotkey: 'LeftCmd+Keycode50', action: 'Next voice scenario' }, 'Settings were not saved: Next voice scenario — the key in L Super + #50 cannot be used as a shortcut.'],
  ])('names the hotkey of %s by its label (%s)', (_, language, code, params, expected) => {
    expect(localizeError(structured(code, params, `Hotkey '${params.hotkey}' conflicts`), language === 'ru' ? ru.t : en.t)).toBe(expected);
  });

  it('keeps an action without a translation as it came', () => {
    const text = structured('hotkey.unknown_key', { hotkey: 'Fn', action: 'Scenario: Mine' }, 'unknown');
    expect(localizeError(text, ru.t)).toBe('Настройки не сохранены: «Scenario: Mine» — клавишу в Fn нельзя назначить хоткеем.');
  });

  it.each<[string, string, string]>([
    ['an unknown code shows the fallback', structured('llm.nonsense', undefined, 'Plain fallback'), 'Plain fallback'],
    ['a plain text stays', 'Store error: disk full', 'Store error: disk full'],
    ['a structured error behind a kind prefix', `Store error: ${structured('provider.modelRequired', undefined, 'Provider model must not be empty')}`, 'Выберите модель.'],
    ['a kind prefix before text that is no JSON object stays', 'Store error: {broken', 'Store error: {broken'],
    ['JSON that is no structured error stays', '{"code": 5, "fallback": "x"}', '{"code": 5, "fallback": "x"}'],
    ['the fallback fills its placeholder', structured('llm.request_error', undefined, 'socket closed'), 'Ошибка обращения к LLM: socket closed'],
    ['parameters fill theirs', structured('download.incomplete', { received: '10', expected: '20' }, 'x'), 'Загрузка неполная: получено 10 из 20 байт. Попробуйте снова.'],
    ['a code with dots in a group', structured('audio.capture.resource_busy', undefined, 'busy'), 'Микрофон уже используется другой операцией. Повторите через момент.'],
    ['a parameter the error leaves out reads as nothing', structured('llm.http_error', { status: '404' }, 'Список моделей недоступен (404).'), 'LLM вернул HTTP 404.'],
    ['a failure to reach the history names no count it does not have', structured('history.io', undefined, 'History is unavailable'), 'История сейчас недоступна. Повторите через момент.'],
    ['a failed write of the history names its count', structured('history.io', { count: '3' }, 'History storage failure'), 'Не удалось обновить историю на диске (записей: 3). Проверьте свободное место.'],
    ['a text that is a known code alone', 'provider.persistence_incomplete', 'Не удалось сохранить провайдера и вернуть прежние подключения. Проверьте связку ключей и свободное место на диске.'],
    ['a text that is an unknown code alone stays', 'provider.nothing_known', 'provider.nothing_known'],
  ])('%s', (_, text, expected) => {
    expect(localizeError(text, ru.t)).toBe(expected);
  });

  it.each<[string, string | null, string]>([
    ['a plain text with a known code shows that code', 'history.stt_busy', 'Parlix сейчас диктует — распознать заново можно после диктовки'],
    ['a plain text with a code whose text needs parameters shows its bare text', 'history.io', 'История сейчас недоступна. Повторите через момент.'],
    ['a plain text with an unknown code stays', 'nope.nothing', 'raw text'],
    ['a plain text without a code stays', null, 'raw text'],
  ])('by code: %s', (_, code, expected) => {
    expect(localizeErrorByCode('raw text', code, ru.t)).toBe(expected);
  });

  it('prefers the structured error over a separate code', () => {
    expect(localizeErrorByCode(structured('recording.no_speech', undefined, 'x'), 'history.io', en.t)).toBe('No speech recognized.');
  });

  it('finds the code of an error text', () => {
    expect(errorCode(structured('sso.timeout', undefined, 'x'))).toBe('sso.timeout');
    expect(errorCode('Audio: failed')).toBeNull();
    expect(errorCode(`Download: ${structured('download.cancelled', undefined, 'x')}`)).toBe('download.cancelled');
  });

  it.each([
    ['{"code":"download.cancelled","params":{},"fallback":"Stopped"}', true],
    ['Download: {"code":"download.cancelled","fallback":"x"}', true],
    ['Download cancelled', true],
    ['CANCELLED BY USER', true],
    ['the transfer was Canceled', true],
    ['operation.cancelled: the checksum was stopped', true],
    ['{"code":"download.checksum","params":{},"fallback":"Checksum mismatch"}', false],
    ['Download: connection reset', false],
    ['disk full', false],
    ['', false],
  ])('%j ends a download the user stopped: %s', (text, expected) => {
    expect(isCancellation(text)).toBe(expected);
  });

  it('shows a value carrying markup as text', () => {
    const evil = '<img src=x onerror="window.__pwned = 1">';
    const text = structured('llm.http_error', { status: '500', detail: evil }, 'x');
    const { container } = render(<p>{localizeError(text, en.t)}</p>);
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toBe(`LLM returned HTTP 500. ${evil}`);
  });

  it('shows a value inside a marked-up text as text too', () => {
    const evil = '<img src=x onerror="window.__pwned = 1"><b>bold</b>';
    const { container } = render(
      <I18nextProvider i18n={en}>
        <p data-testid="hint">
          <Trans i18nKey="bar.hint" values={{ hotkey: evil }} components={{ b: <b /> }} />
        </p>
      </I18nextProvider>,
    );
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByTestId('hint').textContent).toBe(`Press ${evil} to start`);
    expect(container.querySelectorAll('b')).toHaveLength(1);
  });
});
