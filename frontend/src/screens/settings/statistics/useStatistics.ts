// The statistics tab's data: the usage snapshot and the legacy totals, read when the tab mounts
// and again whenever the window gains the focus.
import { useCallback, useEffect, useRef, useState } from 'react';
import { get_recording_stats, get_scenario_usage_stats } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { logger } from '../../../shell/logger';
import { readLegacy, readSnapshot, type LegacyTotals, type UsageSnapshot } from './aggregate';

export interface StatisticsData {
  usage: UsageSnapshot | null;
  usageFailed: boolean;
  legacy: LegacyTotals | null;
  legacyFailed: boolean;
}

export function useStatistics(): StatisticsData {
  const [data, setData] = useState<StatisticsData>({ usage: null, usageFailed: false, legacy: null, legacyFailed: false });
  const mounted = useRef(true);
  const read = useCallback(() => {
    get_scenario_usage_stats().then(
      (v) => mounted.current && setData((d) => ({ ...d, usage: readSnapshot(v), usageFailed: false })),
      (e: unknown) => {
        logger.warn(`[statistics] scenario usage stats failed: ${errorText(e)}`);
        if (mounted.current) setData((d) => ({ ...d, usageFailed: true }));
      },
    );
    get_recording_stats().then(
      (v) => mounted.current && setData((d) => ({ ...d, legacy: readLegacy(v), legacyFailed: false })),
      (e: unknown) => {
        logger.warn(`[statistics] recording stats failed: ${errorText(e)}`);
        if (mounted.current) setData((d) => ({ ...d, legacyFailed: true }));
      },
    );
  }, []);
  useEffect(() => {
    mounted.current = true;
    read();
    window.addEventListener('focus', read);
    return () => {
      mounted.current = false;
      window.removeEventListener('focus', read);
    };
  }, [read]);
  return data;
}
