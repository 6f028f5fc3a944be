// The settings window's edit state with its automatic, single-flight save. One editor lives as
// long as the window's content; it knows nothing of React (the hook subscribes to it), so a save
// that the content's removal starts still runs to its end.
import { localizeError } from '../../lib/errors';
import type { Scenario } from '../../lib/scenarios';
import type { Settings } from '../../lib/settings';
import { errorText } from '../../shell/errorText';
import { logger } from '../../shell/logger';
import type { ConfigApplyResult, SaveConfigurationPayload } from '../../shell/types';
import { changeScenarios, changeSettings, emptyEditState, finishPass, payloadOf, startPass, takeOver, withLoginItem, type EditState, type IncomingConfig } from './editState';
import { validateSettings, validationText } from './validation';

export const AUTOSAVE_DELAY_MS = 1500;
export const SAVED_TO_READY_MS = 1400;

export type SaveStatus = 'ready' | 'saving' | 'saved' | 'warning' | 'failed';

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface EditorDeps {
  save: (payload: SaveConfigurationPayload) => Promise<ConfigApplyResult>;
  setLoginItem: (enabled: boolean) => Promise<unknown>;
  t: Translate;
}

export interface EditorView {
  edit: EditState;
  status: SaveStatus;
  // Shown beside the status; empty when there is none.
  error: string;
}

// The hotkey warnings of a save's answer, in the order the user reads them.
export function hotkeyWarnings(result: ConfigApplyResult | null | undefined, t: Translate): string[] {
  const report = result?.hotkeyReport;
  if (!report) return [];
  const texts = [report.settingsHotkeyError, ...(report.scenarioNavErrors ?? []), ...(report.scenarioHotkeyErrors ?? []), ...(report.hotkeyConflictErrors ?? [])];
  return texts.filter((text): text is string => typeof text === 'string' && text !== '').map((text) => localizeError(text, t));
}

export class SettingsEditor {
  private view: EditorView;
  private readonly listeners = new Set<() => void>();
  private autosaveTimer: ReturnType<typeof setTimeout> | null = null;
  private readyTimer: ReturnType<typeof setTimeout> | null = null;
  private running: Promise<boolean> | null = null;
  private autosaveBlocked = false;
  // The failed status is the validation's: it follows the working copy until the next save.
  private invalid = false;
  private suspended = false;
  private disposed = false;

  constructor(
    settings: Settings,
    private readonly deps: EditorDeps,
  ) {
    this.view = { edit: emptyEditState(settings), status: 'ready', error: '' };
  }

  current(): EditorView {
    return this.view;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get dirty(): boolean {
    return this.view.edit.dirty;
  }

  takeOver(config: IncomingConfig): void {
    this.setEdit(takeOver(this.view.edit, config));
  }

  loginItemAnswered(enabled: boolean): void {
    this.setEdit(withLoginItem(this.view.edit, enabled));
  }

  updateSettings(change: Partial<Settings> | ((current: Settings) => Partial<Settings>)): void {
    const partial = typeof change === 'function' ? change(this.view.edit.settings) : change;
    this.setEdit(changeSettings(this.view.edit, partial));
  }

  // Applies a scenario-list operation; an operation that changes nothing answers null.
  changeScenarios(operation: (scenarios: Scenario[], lastDeleted: Scenario | null) => { scenarios: Scenario[]; lastDeleted: Scenario | null } | null): void {
    const result = operation(this.view.edit.scenarios, this.view.edit.lastDeleted);
    if (result) this.setEdit(changeScenarios(this.view.edit, result.scenarios, result.lastDeleted));
  }

  forgetDeleted(): void {
    if (this.view.edit.lastDeleted) this.put({ edit: { ...this.view.edit, lastDeleted: null } });
  }

  // While the onboarding screen shows, changes wait for a flush instead of the timer.
  blockAutosave(blocked: boolean): void {
    this.autosaveBlocked = blocked;
    if (blocked) this.cancelAutosave();
  }

  // Drops the pending automatic save and refuses every later one, the save on removal
  // included, until `resume`: the stored settings are about to be replaced as a whole.
  // Resolves once no save call is in flight, so that none can land after the replacement.
  suspend(): Promise<void> {
    this.suspended = true;
    this.cancelAutosave();
    if (!this.running) return Promise.resolve();
    return this.running.then(
      () => undefined,
      () => undefined,
    );
  }

  // A change that waited while saving was suspended goes out with the usual delay.
  resume(): void {
    this.suspended = false;
    if (this.view.edit.dirty && this.view.edit.loaded) this.scheduleAutosave();
  }

  save(): Promise<boolean> {
    if (this.running) return this.running;
    if (!this.view.edit.dirty) return Promise.resolve(true);
    if (this.suspended) return Promise.resolve(false);
    this.running = this.run().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  // Saves now, and again while saves succeed and something is left.
  async flush(): Promise<boolean> {
    this.cancelAutosave();
    for (;;) {
      if (!(await this.save())) return false;
      if (!this.view.edit.dirty) return true;
    }
  }

  // The content is (again) on screen: StrictMode mounts it twice in development.
  revive(): void {
    this.disposed = false;
  }

  // The content is going away: timers stop, and a change not yet saved is saved now.
  dispose(): void {
    this.disposed = true;
    this.cancelAutosave();
    this.cancelReadyTimer();
    if (this.view.edit.dirty && !this.suspended) {
      this.flush().then(
        (saved) => {
          if (!saved) logger.warn(`settings save on hide failed: ${this.view.error}`);
        },
        (e: unknown) => logger.warn(`settings save on hide failed: ${errorText(e)}`),
      );
    }
  }

  private async run(): Promise<boolean> {
    const { t } = this.deps;
    this.cancelReadyTimer();
    this.invalid = false;
    this.put({ status: 'saving' });
    let warned = false;
    while (this.view.edit.dirty) {
      // A reset is under way and reloads the page: nothing failed, and a retry could not save.
      if (this.suspended) {
        this.put({ status: 'ready' });
        return false;
      }
      const pass = startPass(this.view.edit);
      const invalid = validateSettings(pass.settings);
      if (invalid) {
        this.invalid = true;
        return this.fail(validationText(invalid, t));
      }
      this.put({ error: '' });
      let result: ConfigApplyResult;
      try {
        result = await this.deps.save(payloadOf(pass));
      } catch (e) {
        return this.fail(localizeError(errorText(e), t));
      }
      if (pass.launchAtLoginDirty) {
        try {
          await this.deps.setLoginItem(pass.settings.launchAtLogin);
        } catch (e) {
          return this.fail(t('settings.footer.login_item_failed', { error: localizeError(errorText(e), t) }));
        }
      }
      const warnings = hotkeyWarnings(result, t);
      warned = warnings.length > 0;
      this.put({ edit: finishPass(this.view.edit, pass), error: warnings.join('\n') });
    }
    this.put({ status: warned ? 'warning' : 'saved' });
    if (!warned && !this.disposed) {
      this.readyTimer = setTimeout(() => {
        this.readyTimer = null;
        if (this.view.status === 'saved') this.put({ status: 'ready' });
      }, SAVED_TO_READY_MS);
    }
    return true;
  }

  private fail(error: string): false {
    this.put({ status: 'failed', error });
    return false;
  }

  private setEdit(edit: EditState): void {
    const before = this.view.edit;
    if (edit === before) return;
    this.put({ edit, ...this.revalidated(edit) });
    const copiesChanged = edit.settings !== before.settings || edit.scenarios !== before.scenarios;
    if (copiesChanged && edit.loaded) this.scheduleAutosave();
  }

  // A refusal by the validation is no longer true once the user mended the input: the status
  // goes back to ready at once (the save follows with the usual delay), or names what is left.
  private revalidated(edit: EditState): Partial<EditorView> {
    if (!this.invalid || this.view.status !== 'failed') return {};
    const invalid = validateSettings(edit.settings);
    if (invalid) return { error: validationText(invalid, this.deps.t) };
    this.invalid = false;
    return { status: 'ready', error: '' };
  }

  private scheduleAutosave(): void {
    if (this.autosaveBlocked || this.suspended || this.disposed) return;
    this.cancelAutosave();
    this.autosaveTimer = setTimeout(() => {
      this.autosaveTimer = null;
      void this.save();
    }, AUTOSAVE_DELAY_MS);
  }

  private cancelAutosave(): void {
    if (this.autosaveTimer !== null) clearTimeout(this.autosaveTimer);
    this.autosaveTimer = null;
  }

  private cancelReadyTimer(): void {
    if (this.readyTimer !== null) clearTimeout(this.readyTimer);
    this.readyTimer = null;
  }

  private put(change: Partial<EditorView>): void {
    this.view = { ...this.view, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
