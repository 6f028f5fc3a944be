// The keyboard picture: the PC keyboard with the shown hotkey's keys lit and, with options,
// the picker hotkey's, the popular and the modifier keys marked, and a legend.
import { useTranslation } from 'react-i18next';
import { keyboardRows, keyMarks } from './keyboard';

export function KeyboardPicture({ hotkey, pickerHotkey, options = false, rightSuper = true }: { hotkey: string; pickerHotkey: string; options?: boolean; rightSuper?: boolean }) {
  const { t } = useTranslation();
  const marks = keyMarks(hotkey, options ? { pickerHotkey } : null);
  return (
    <div className="kt-kbd" data-testid="onboarding-keyboard" aria-hidden="true">
      {keyboardRows({ rightSuper }).map((row, r) => (
        <div key={r} className="kt-kbd-row">
          {row.map((key) => {
            const mark = marks.get(key.id);
            return (
              <span key={key.id} className={`kt-kbd-key${mark ? ` kt-kbd-${mark}` : ''}`} style={{ flexGrow: key.width, flexBasis: 0 }} data-key={key.id} data-mark={mark ?? ''}>
                {key.label}
              </span>
            );
          })}
        </div>
      ))}
      {options && (
        <div className="kt-kbd-legend">
          <span><i className="kt-kbd-active" />{t('onboarding.dictation')}</span>
          <span><i className="kt-kbd-busy" />{t('onboarding.scenarios')}</span>
          <span><i className="kt-kbd-popular" />{t('onboarding.kbd_popular')}</span>
          <span><i className="kt-kbd-modifier" />{t('onboarding.kbd_modifier')}</span>
        </div>
      )}
    </div>
  );
}
