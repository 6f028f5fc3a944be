// The comparison of two recognitions, of one scenario across recognitions, or of two runs, word
// by word, side by side or in one column.
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../../../ui/controls';
import { Segmented } from '../../controls';
import { diffWords, type DiffOp, type MarkedWord } from './diff';
import { letterFor, presets, runMeta, startPreset, type CompareOption, type Entry, type Preset, type Run } from './model';

function Words({ words, punct }: { words: MarkedWord[]; punct: boolean }) {
  return (
    <p className="kt-hist-words">
      {words.map((w, i) => (
        <span key={i}>
          {i > 0 && ' '}
          {w.mark === 'word' || (punct && w.mark === 'punct') ? <mark className={`kt-hist-mark-${w.mark}`}>{w.word}</mark> : w.word}
        </span>
      ))}
    </p>
  );
}

export function Unified({ ops, punct }: { ops: DiffOp[]; punct: boolean }) {
  return (
    <p className="kt-hist-words" data-testid="history-unified">
      {ops.map((op, i) => {
        if (op.kind === 'same') return <span key={i}>{i > 0 && ' '}{punct && op.punct ? <mark className="kt-hist-mark-punct">{op.right}</mark> : op.right}</span>;
        if (op.kind === 'del' && op.punctOnly && !punct) return null;
        return (
          <span key={i}>
            {i > 0 && ' '}
            {op.kind === 'del' ? <del className="kt-hist-del">{op.word}</del> : <ins className="kt-hist-ins">{op.word}</ins>}
          </span>
        );
      })}
    </p>
  );
}

export function diffSummary(d: { wordDiffs: number; punctDiffs: number }, t: (k: string, o?: Record<string, unknown>) => string): string {
  const words = d.wordDiffs === 0 ? t('settings.history.compare.same_words') : t('settings.history.compare.diff_count', { count: d.wordDiffs });
  return d.punctDiffs > 0 ? `${words} · ${t('settings.history.compare.punct_count', { count: d.punctDiffs })}` : words;
}

export function CompareView({ entry, openRun, names, onDone, onApply }: { entry: Entry; openRun: Run | null; names: Record<string, string>; onDone: () => void; onApply: (recognitionId: string) => void }) {
  const { t, i18n } = useTranslation();
  const all = useMemo(() => presets(entry), [entry]);
  const start = useMemo(() => startPreset(all, openRun), [all, openRun]);
  const [preset, setPreset] = useState<Preset>(start.preset);
  const [group, setGroup] = useState<string | null>(start.group);
  const [punct, setPunct] = useState(false);
  const [layout, setLayout] = useState<'split' | 'unified'>('split');
  const options: CompareOption[] = preset === 'recs' ? all.recs : preset === 'scen' ? (all.scen.get(group ?? '') ?? []) : (all.runs.get(group ?? '') ?? []);
  const [leftId, setLeftId] = useState<string | null>(null);
  const [rightId, setRightId] = useState<string | null>(null);
  const left = options.find((o) => o.id === leftId) ?? options[0] ?? null;
  const right = options.find((o) => o.id === rightId && o.id !== left?.id) ?? options.find((o) => o.id !== left?.id) ?? null;
  const diff = useMemo(() => (left && right ? diffWords(left.text, right.text) : null), [left?.text, right?.text]);
  const label = (o: CompareOption) => {
    const letter = letterFor(entry, o.recognitionId);
    const run = o.runId ? entry.runs.find((r) => r.id === o.runId) : null;
    return run ? `${letter} · ${run.scenario.title} · ${runMeta(run, t, i18n.language)}` : `${letter} · ${names[entry.recognitions.find((r) => r.id === o.recognitionId)?.params.modelId ?? ''] ?? entry.recognitions.find((r) => r.id === o.recognitionId)?.params.modelName ?? ''}`;
  };
  const groups = preset === 'scen' ? [...all.scen.keys()] : preset === 'runs' ? [...all.runs.keys()] : [];
  const groupLabel = (g: string) => {
    if (preset === 'scen') {
      const opts = all.scen.get(g) ?? [];
      const run = entry.runs.find((r) => r.id === opts[0]?.runId);
      return `${run?.scenario.title ?? g} · ${t('settings.history.compare.scen_has', { letters: opts.map((o) => letterFor(entry, o.recognitionId)).join(', ') })}`;
    }
    const opts = all.runs.get(g) ?? [];
    const run = entry.runs.find((r) => r.id === opts[0]?.runId);
    return `${letterFor(entry, run?.recognitionId ?? null)} · ${run?.scenario.title ?? g} (${opts.length})`;
  };
  const side = (which: 'left' | 'right', value: CompareOption | null, onChange: (id: string) => void) => (
    <select className="kt-select" aria-label={t(`settings.history.compare.${which}`)} value={value?.id ?? ''} onChange={(e) => onChange(e.target.value)} data-testid={`history-compare-${which}`}>
      {options.map((o) => (
        <option key={o.id} value={o.id}>
          {label(o)}
        </option>
      ))}
    </select>
  );
  return (
    <div className="kt-hist-compare" data-testid="history-compare">
      <div className="kt-hist-toolbar">
        <Segmented<Preset>
          label={t('settings.history.compare.preset_label')}
          value={preset}
          testId="history-compare-preset"
          choices={[
            { value: 'recs', label: t('settings.history.compare.preset_recs') },
            { value: 'scen', label: t('settings.history.compare.preset_scen') },
            { value: 'runs', label: t('settings.history.compare.preset_runs') },
          ].filter((c) => (c.value === 'recs' ? all.recs.length >= 2 : c.value === 'scen' ? all.scen.size > 0 : all.runs.size > 0)) as { value: Preset; label: string }[]}
          onChange={(p) => {
            setPreset(p);
            setGroup(p === 'scen' ? ([...all.scen.keys()][0] ?? null) : p === 'runs' ? ([...all.runs.keys()][0] ?? null) : null);
            setLeftId(null);
            setRightId(null);
          }}
        />
        <Button size="sm" onClick={onDone} data-testid="history-compare-done">
          {t('settings.history.compare.done')}
        </Button>
      </div>
      {groups.length > 0 && (
        <select className="kt-select" aria-label={t('settings.history.compare.scenario')} value={group ?? ''} onChange={(e) => setGroup(e.target.value)}>
          {groups.map((g) => (
            <option key={g} value={g}>
              {groupLabel(g)}
            </option>
          ))}
        </select>
      )}
      <div className="kt-hist-toolbar">
        {side('left', left, setLeftId)}
        {side('right', right, setRightId)}
        <label className="kt-hist-choice" title={t('settings.history.compare.punct_title')}>
          <input type="checkbox" checked={punct} onChange={(e) => setPunct(e.target.checked)} data-testid="history-compare-punct" /> {t('settings.history.compare.punct')}
        </label>
        <Segmented
          label={t('settings.history.compare.layout_label')}
          value={layout}
          testId="history-compare-layout"
          choices={[
            { value: 'split', label: t('settings.history.compare.layout_split') },
            { value: 'unified', label: t('settings.history.compare.layout_unified') },
          ]}
          onChange={(v) => setLayout(v as 'split' | 'unified')}
        />
      </div>
      {diff && (
        <>
          <p className="kt-hist-summary" data-testid="history-compare-summary">
            {diffSummary(diff, t)}
          </p>
          {layout === 'split' ? (
            <div className="kt-hist-split">
              <Words words={diff.left} punct={punct} />
              <Words words={diff.right} punct={punct} />
            </div>
          ) : (
            <>
              <p className="kt-muted">
                <del className="kt-hist-del">1</del> → <ins className="kt-hist-ins">2</ins> {t('settings.history.compare.unified_legend')}
              </p>
              <Unified ops={diff.unified} punct={punct} />
            </>
          )}
        </>
      )}
      <div className="kt-hist-toolbar">
      {preset === 'recs' && right && (
        <Button size="sm" onClick={() => onApply(right.recognitionId)} data-testid="history-compare-apply">
          {t('settings.history.compare.apply', { letter: letterFor(entry, right.recognitionId) })}
        </Button>
      )}
      {preset === 'scen' && left && right && (
        <Button
          size="sm"
          onClick={() => {
            setPreset('recs');
            setLeftId(left.recognitionId);
            setRightId(right.recognitionId);
          }}
        >
          {t('settings.history.compare.show_inputs')}
        </Button>
      )}
      </div>
    </div>
  );
}
