// Snapshots in the form the application writes them, built from small pieces.

// 18 Dec 2026, 14:05 in Moscow (UTC+3 all year), the pages' fixed clock.
export const NOW = Date.UTC(2026, 11, 18, 11, 5, 0) / 1000;
export const HOUR = 3600;
export const DAY = 86400;

export function window_(id, name, usedPercent, extra = {}) {
  return {
    id, name, usedPercent,
    durationMinutes: "durationMinutes" in extra ? extra.durationMinutes : 300,
    resetsAt: "resetsAt" in extra ? extra.resetsAt : NOW + 2 * HOUR,
  };
}

export function usage(provider, windows, extra = {}) {
  return {
    provider,
    email: null,
    plan: null,
    windows,
    spendUsed: null,
    spendLimit: null,
    currency: null,
    updatedAt: NOW - 60,
    recentModels: [],
    ...extra,
  };
}

export function view(provider, extra = {}) {
  const entry = { provider, enabled: true, usage: null, error: null, stale: false, ...extra };
  if (!("stale" in extra)) entry.stale = entry.error != null || entry.usage == null;
  return entry;
}

const names = ["Codex", "Cursor", "Claude", "Kimi", "Antigravity"];

// providers: the views to put in; the others are added disabled without usage.
export function snapshot({ providers = [], preferences = {}, history = {}, ...rest } = {}) {
  const byName = new Map(providers.map((entry) => [entry.provider, entry]));
  const enabled = {};
  for (const name of names) enabled[name] = byName.has(name) ? byName.get(name).enabled : false;
  return {
    version: "1.4.0",
    platform: "linux",
    preferences: {
      enabled,
      selectedProvider: "Codex",
      selectedWindows: {},
      chart: "remaining",
      miniPanel: true,
      autostart: false,
      miniPosition: null,
      ...preferences,
    },
    providers: names.map((name) => byName.get(name) ||
      { provider: name, enabled: false, usage: null, error: null, stale: true }),
    history,
    refreshing: false,
    persistenceError: null,
    panelIntegration: null,
    ...rest,
  };
}

export function codex(windows, extra = {}, viewExtra = {}) {
  return view("Codex", { usage: usage("Codex", windows, extra), ...viewExtra });
}

export function sample(date, usedPercent, extra = {}) {
  return { date, usedPercent, startsSegment: false, transition: null, ...extra };
}

export function history(samples, extra = {}) {
  return { samples, recentRate: null, recentUsed: null, recentSeconds: null, forecast: null, ...extra };
}

export function forecast(extra = {}) {
  return {
    medianRemaining: 30,
    lowerRemaining: 20,
    upperRemaining: 45,
    medianDemand: 40,
    exhaustionFraction: 0.1,
    exhaustionAt: null,
    historyDays: 6,
    usesWeekday: false,
    ...extra,
  };
}
