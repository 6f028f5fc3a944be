// The editor of one scenario: icon, title and shortcut, and its pipeline as a column of blocks
// with insertion points, moves by button or by dragging, deletion with undo, and the step
// editor of the expanded step. Every change goes to the list as the rebuilt scenario.
import { Fragment, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { SCENARIO_ICONS } from '../../../lib/icons';
import { normalizeScenario, type Scenario } from '../../../lib/scenarios';
import type { Settings } from '../../../lib/settings';
import { Badge, Button, TextInput } from '../../../ui/controls';
import { Floating } from '../../../ui/floating';
import { HotkeyRecorder } from '../../../ui/HotkeyRecorder';
import { ScenarioIconView } from '../../../ui/ScenarioIconView';
import { Segmented } from '../controls';
import { blocksOf, canMove, dropBlock, insertBlock, insertionKinds, insertionPoints, moveBlock, removeBlock, restoreBlock, validateBlocks, withBlocks, type Block, type Edit, type InsertKind, type RemovedBlock, type ValidationCode } from './blocks';
import { usePointerDrag } from './drag';
import { COUNT_FORMAT, effectiveModel, effectiveProviderId, providerOf, styleLabel } from './rules';
import { StepEditor } from './StepEditor';

export interface EditorProps {
  scenario: Scenario;
  settings: Settings;
  refusals: Record<string, number>;
  update: (scenario: Scenario) => void;
  openProvider: (providerId: string | null) => void;
  back: () => void;
}

// Closes a popover on a press anywhere outside it and its anchor.
function usePressOutside(open: boolean, inside: RefObject<HTMLElement | null>[], close: () => void) {
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open) return undefined;
    const pressed = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!inside.some((ref) => ref.current?.contains(target))) closeRef.current();
    };
    document.addEventListener('mousedown', pressed, true);
    return () => document.removeEventListener('mousedown', pressed, true);
    // The refs are stable; only opening and closing matter.
  }, [open]);
}

function IconPicker({ value, onChange }: { value: string; onChange: (icon: string) => void }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement | null>(null);
  usePressOutside(open, [layer, anchor], () => setOpen(false));
  const close = () => {
    setOpen(false);
    anchor.current?.focus();
  };
  return (
    <>
      <button ref={anchor} type="button" className="kt-button kt-icon-choice" aria-haspopup="true" aria-expanded={open} data-testid="editor-icon" onClick={() => setOpen(!open)}>
        <ScenarioIconView name={value} size={22} />
      </button>
      {open && (
        <Floating anchor={anchor} layerRef={layer} className="kt-popover kt-icon-grid">
          <div onKeyDown={(e) => e.key === 'Escape' && close()}>
            {SCENARIO_ICONS.map((icon) => (
              <button
                key={icon.name}
                type="button"
                className="kt-button kt-button-ghost kt-icon-option"
                title={icon.label}
                aria-label={icon.label}
                aria-pressed={icon.name === value}
                data-icon-name={icon.name}
                onClick={() => {
                  onChange(icon.name);
                  close();
                }}
              >
                <icon.Icon size={16} aria-hidden="true" />
              </button>
            ))}
          </div>
        </Floating>
      )}
    </>
  );
}

function InsertionPoint({ kinds, showHint, onInsert, index }: { kinds: InsertKind[]; showHint: boolean; onInsert: (kind: InsertKind) => void; index: number }) {
  const { t } = useTranslation();
  const [menu, setMenu] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement | null>(null);
  usePressOutside(menu, [layer, anchor], () => setMenu(false));
  if (kinds.length === 0) return <li className="kt-insert-point kt-insert-none" aria-hidden="true" />;
  const close = () => {
    setMenu(false);
    anchor.current?.focus();
  };
  const press = () => {
    if (kinds.length === 1) onInsert(kinds[0]!);
    else setMenu(!menu);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    close();
  };
  return (
    <li className="kt-insert-point" data-testid={`insert-${index}`}>
      <button ref={anchor} type="button" className="kt-button kt-button-ghost kt-button-sm kt-insert-button" aria-haspopup={kinds.length > 1 || undefined} aria-expanded={kinds.length > 1 ? menu : undefined} data-testid={`insert-${index}-button`} onClick={press}>
        + {t('settings.scenarios_tab.add_step')}
      </button>
      {showHint && <span className="kt-muted kt-insert-hint">{t('settings.scenarios_tab.no_processing_hint')}</span>}
      {menu && (
        <Floating anchor={anchor} layerRef={layer} className="kt-popover kt-insert-menu" role="menu">
          <div onKeyDown={onKeyDown}>
            {kinds.map((kind) => (
              <button
                key={kind}
                type="button"
                role="menuitem"
                className="kt-button kt-button-ghost kt-insert-option"
                data-testid={`insert-${index}-${kind}`}
                autoFocus={kind === kinds[0]}
                onClick={() => {
                  setMenu(false);
                  onInsert(kind);
                }}
              >
                <strong>{t(kind === 'step' ? 'settings.scenarios_tab.add_llm' : 'settings.scenarios_tab.add_voice_instruction')}</strong>
                <span className="kt-muted">{t(kind === 'step' ? 'settings.scenarios_tab.add_llm_sub' : 'settings.scenarios_tab.add_voice_instruction_sub')}</span>
              </button>
            ))}
          </div>
        </Floating>
      )}
    </li>
  );
}

// The model a step runs on: its own, else the default model of the provider it goes to.
function stepModel(step: Parameters<typeof effectiveModel>[0], settings: Settings): string {
  return effectiveModel(step, providerOf(settings, effectiveProviderId(step, settings)));
}

function blockHead(block: Block, scenario: Scenario, settings: Settings, t: (key: string, options?: Record<string, unknown>) => string): { name: string; summary: string } {
  switch (block.kind) {
    case 'source':
      return scenario.kind === 'voice'
        ? { name: t('settings.scenarios_tab.source_voice'), summary: t('settings.scenarios_tab.summary_source_voice') }
        : { name: t('settings.scenarios_tab.source_selection'), summary: t('settings.scenarios_tab.summary_source_selection') };
    case 'voice-instruction':
      return { name: t('settings.scenarios_tab.voice_instruction'), summary: t('settings.scenarios_tab.summary_voice_instruction') };
    case 'step':
      return {
        name: t('settings.scenarios_tab.llm_request'),
        // A limit of 0 is none: the summary says so rather than "up to 0 tokens".
        summary: t(block.step.maxTokens > 0 ? 'settings.scenarios_tab.summary_llm' : 'settings.scenarios_tab.summary_llm_unlimited', { model: stepModel(block.step, settings) || t('settings.scenarios_tab.default_model_label'), style: styleLabel(block.step.temperature, t), count: block.step.maxTokens, formatParams: COUNT_FORMAT }),
      };
    case 'output':
      return { name: t('settings.scenarios_tab.output'), summary: t(block.output === 'clipboard' ? 'settings.scenarios_tab.summary_output_clipboard' : 'settings.scenarios_tab.summary_output_insert') };
  }
}

export function ScenarioEditor({ scenario, settings, refusals, update, openProvider, back }: EditorProps) {
  const { t } = useTranslation();
  const blocks = blocksOf(scenario);
  const [expanded, setExpanded] = useState<string | null>(() => scenario.pipeline.processors[0]?.id ?? null);
  const [removed, setRemoved] = useState<RemovedBlock | null>(null);
  const [refused, setRefused] = useState<ValidationCode | null>(null);
  const locked = scenario.system;
  const save = (next: Scenario) => update(normalizeScenario(next));
  const apply = (edit: Edit, after?: (blocks: Block[]) => void): boolean => {
    if ('refused' in edit) {
      setRefused(edit.refused);
      return false;
    }
    setRefused(null);
    save(withBlocks(scenario, edit.blocks));
    after?.(edit.blocks);
    return true;
  };
  const insert = (index: number, kind: InsertKind) =>
    apply(insertBlock(scenario, blocks, index, kind), (next) => {
      setRemoved(null);
      const added = next[index];
      if (added?.kind === 'step') setExpanded(added.id);
    });
  const move = (edit: Edit) => apply(edit, () => setRemoved(null));
  const remove = (index: number) => {
    const result = removeBlock(blocks, index);
    if (!result) return;
    setRefused(null);
    setRemoved(result.removed);
    save(withBlocks(scenario, result.blocks));
  };
  const restore = () => {
    if (removed && apply(restoreBlock(scenario.kind, blocks, removed))) setRemoved(null);
  };
  const drag = usePointerDrag(`blocks-${scenario.id}`, (id, toId) => move(dropBlock(scenario.kind, blocks, id, toId)));
  const points = new Set(insertionPoints(scenario, blocks));
  const invalid = refused ?? validateBlocks(scenario.kind, blocks);
  const hasStep = blocks.some((b) => b.kind === 'step');

  const blockView = (block: Block, index: number) => {
    const head = blockHead(block, scenario, settings, t);
    const movable = !locked && (block.kind === 'step' || block.kind === 'voice-instruction');
    const over = drag.state.overId === block.id && drag.state.draggedId !== block.id;
    const zone = block.kind === 'source' ? {} : drag.zoneProps(block.id);
    return (
      <li key={block.id} className={`kt-block kt-block-${block.kind}${over ? ' kt-drop-over' : ''}${drag.state.draggedId === block.id ? ' kt-dragging' : ''}`} data-testid={`block-${block.id}`} data-block-kind={block.kind} {...zone}>
        <div className="kt-block-head">
          {movable && (
            <span className="kt-drag-handle" aria-hidden="true" data-testid={`block-drag-${block.id}`} {...drag.handleProps(block.id)}>
              ⠿
            </span>
          )}
          <button
            type="button"
            className="kt-block-title"
            disabled={block.kind !== 'step'}
            aria-expanded={block.kind === 'step' ? expanded === block.id : undefined}
            onClick={() => block.kind === 'step' && setExpanded(expanded === block.id ? null : block.id)}
          >
            <strong>{head.name}</strong>
            <span className="kt-muted">{head.summary}</span>
          </button>
          {movable && (
            <span className="kt-block-actions">
              <Button size="sm" variant="ghost" aria-label={t('settings.scenarios_tab.move_step_up')} title={t('settings.scenarios_tab.move_step_up')} disabled={!canMove(scenario.kind, blocks, index, -1)} data-testid={`block-up-${block.id}`} onClick={() => move(moveBlock(scenario.kind, blocks, index, index - 1))}>
                ↑
              </Button>
              <Button size="sm" variant="ghost" aria-label={t('settings.scenarios_tab.move_step_down')} title={t('settings.scenarios_tab.move_step_down')} disabled={!canMove(scenario.kind, blocks, index, 1)} data-testid={`block-down-${block.id}`} onClick={() => move(moveBlock(scenario.kind, blocks, index, index + 1))}>
                ↓
              </Button>
              <Button size="sm" variant="ghost" aria-label={t('settings.scenarios_tab.delete')} title={t('settings.scenarios_tab.delete')} data-testid={`block-delete-${block.id}`} onClick={() => remove(index)}>
                ×
              </Button>
            </span>
          )}
        </div>
        {block.kind === 'output' && (
          <div className="kt-block-body">
            <Segmented
              label={t('settings.scenarios_tab.output')}
              testId="editor-output"
              value={block.output}
              choices={[
                { value: 'insert', label: t('settings.scenarios_tab.output_insert') },
                { value: 'clipboard', label: t('settings.scenarios_tab.output_clipboard') },
              ]}
              onChange={(output) => apply({ blocks: blocks.map((b) => (b.kind === 'output' ? { ...b, output } : b)) })}
            />
          </div>
        )}
        {block.kind === 'step' && expanded === block.id && (
          <div className="kt-block-body">
            <StepEditor step={block.step} settings={settings} refusals={refusals} openProvider={openProvider} onChange={(step) => apply({ blocks: blocks.map((b) => (b.kind === 'step' && b.id === step.id ? { ...b, step } : b)) })} />
          </div>
        )}
      </li>
    );
  };

  return (
    <div className="kt-tab-screen kt-scenario-editor" data-testid="scenario-editor" data-scenario-id={scenario.id}>
      <div className="kt-editor-bar">
        <Button variant="ghost" data-testid="editor-back" onClick={back}>
          ← {t('settings.scenarios_tab.back')}
        </Button>
        <h2>{t('settings.scenarios_tab.editor')}</h2>
        <Badge>{t(scenario.kind === 'voice' ? 'settings.scenarios_tab.tab_voice' : 'settings.scenarios_tab.tab_selection')}</Badge>
      </div>
      <div className="kt-editor-identity">
        <IconPicker value={scenario.icon} onChange={(icon) => save({ ...scenario, icon })} />
        <label className="kt-field kt-editor-title">
          <span>{t('settings.scenarios_tab.name')}</span>
          <TextInput placeholder={t('settings.scenarios_tab.name_placeholder')} value={scenario.title} data-testid="editor-title" onChange={(e) => save({ ...scenario, title: e.target.value })} />
        </label>
        <div className="kt-field kt-editor-shortcut">
          <span>{t('settings.scenarios_tab.shortcut')}</span>
          <HotkeyRecorder label={t('settings.scenarios_tab.shortcut')} value={scenario.hotkey} testId="editor-hotkey" onChange={(hotkey) => save({ ...scenario, hotkey })} />
        </div>
      </div>
      <h3 className="kt-editor-heading">{t('settings.scenarios_tab.pipeline_heading')}</h3>
      <ol className="kt-blocks" data-testid="editor-blocks">
        {blocks.map((block, index) => (
          <Fragment key={block.id}>
            {index > 0 && points.has(index) && <InsertionPoint index={index} kinds={insertionKinds(scenario, blocks, index)} showHint={!hasStep && index === 1} onInsert={(kind) => insert(index, kind)} />}
            {blockView(block, index)}
          </Fragment>
        ))}
      </ol>
      {locked && <p className="kt-muted" data-testid="editor-locked">{t('settings.scenarios_tab.system_locked_hint')}</p>}
      {removed && (
        <div className="kt-notice kt-block-undo" role="status" data-testid="editor-undo">
          <span>{t('settings.scenarios_tab.block_deleted')}</span>
          <Button size="sm" data-testid="editor-restore" onClick={restore}>
            {t('settings.scenarios_tab.restore_block')}
          </Button>
        </div>
      )}
      {invalid && (
        <div className="kt-notice kt-notice-warning" role="alert" data-testid="editor-validation" data-code={invalid}>
          {t(`settings.scenarios_tab.validation.${invalid}`)}
        </div>
      )}
    </div>
  );
}
