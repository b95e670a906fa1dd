// The report pages' script: Chart.js with every chart type registered, the pages' charts drawn
// from their JSON data blocks, and the pages' controls. One global, Hitloom, keeps the chart
// functions reachable from the browser's console.
import {Chart, registerables} from 'chart.js';

import {initSites} from './sites.js';

Chart.register(...registerables);

// Leaves a gap between the legend and the plot: the legend's height grows by 10 pixels after
// Chart.js has fitted it.
Chart.register({
  id: 'gapAfterLegend',
  beforeInit(chart) {
    const legend = chart.legend;
    if (!legend || legend.__gapAfterLegend) return;
    const originalFit = legend.fit;
    legend.fit = function fit() {
      originalFit.bind(this)();
      this.height += 10;
    };
    legend.__gapAfterLegend = true;
  },
});

// The colour scheme: the system's, unless the visitor chose one with the theme switch; the choice
// is remembered in local storage and set as data-theme on the root element, which the style
// sheet reads. This runs in the page's head, so the page is drawn in its scheme from the start.
const themeKey = 'hitloom-theme';
const charts = [];

function chosenTheme() {
  try {
    const theme = window.localStorage.getItem(themeKey);
    return theme === 'dark' || theme === 'light' ? theme : null;
  } catch {
    return null;  // storage may be switched off
  }
}

function systemTheme() {
  return window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches
    ? 'dark' : 'light';
}

let choice = chosenTheme();

function currentTheme() {
  return choice || systemTheme();
}

function cssColour(name, fallback) {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

// Chart text and grid lines take the scheme's colours.
function styleChart(chart) {
  const text = cssColour('--chart-text', '#595959');
  const grid = cssColour('--chart-grid', '#eee');
  chart.options.color = text;
  const scales = chart.options.scales || {};
  Object.values(scales).forEach((scale) => {
    if (scale.ticks) scale.ticks.color = text;
    if (scale.title) scale.title.color = text;
    if (scale.grid && scale.grid.drawOnChartArea !== false && scale.grid.display !== false) {
      scale.grid.color = grid;
    }
  });
  if (chart.options.plugins && chart.options.plugins.legend && chart.options.plugins.legend.labels) {
    chart.options.plugins.legend.labels.color = text;
  }
}

function updateThemeSwitch() {
  const button = document.getElementById('theme-toggle');
  if (!button) return;
  const dark = currentTheme() === 'dark';
  button.setAttribute('aria-pressed', dark ? 'true' : 'false');
  button.textContent = dark ? 'Dark theme: on' : 'Dark theme: off';
}

function applyTheme() {
  if (choice) {
    document.documentElement.dataset.theme = choice;
  } else {
    delete document.documentElement.dataset.theme;
  }
  updateThemeSwitch();
  charts.forEach((chart) => {
    styleChart(chart);
    chart.update();
  });
}

applyTheme();
if (window.matchMedia) {
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  if (query.addEventListener) query.addEventListener('change', applyTheme);
}
document.addEventListener('DOMContentLoaded', () => {
  const button = document.getElementById('theme-toggle');
  if (button) {
    button.addEventListener('click', () => {
      choice = currentTheme() === 'dark' ? 'light' : 'dark';
      try {
        window.localStorage.setItem(themeKey, choice);
      } catch {
        // Not remembered, but this page still switches.
      }
      applyTheme();
    });
  }
  updateThemeSwitch();
});

function initChartWithParameters(elementId, params) {
  const chart = new Chart(document.getElementById(elementId), params);
  styleChart(chart);
  chart.update();
  charts.push(chart);
  return chart;
}

// Day labels arrive as texts such as "Tuesday 10 Oct 2023"; the axis shows them as short month and
// day in the browser's locale.
function shortDate(label) {
  const date = new Date(label);
  if (Number.isNaN(date.getTime())) return label;
  return date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

function initChart(elementId) {
  return initChartWithParameters(elementId, {
    type: 'line',
    data: {labels: [], datasets: []},
    options: {
      animation: false,
      // The chart takes the width of its box (up to the canvas's own 900 pixels) and keeps its
      // height, so it fits a phone and stays readable there.
      responsive: true,
      maintainAspectRatio: false,
      interaction: {mode: 'index', intersect: false},
      plugins: {
        legend: {
          display: true,
          position: 'top',
          align: 'start',
          labels: {usePointStyle: true, pointStyle: 'circle', boxWidth: 8, boxHeight: 8},
        },
        tooltip: {
          enabled: true,
          callbacks: {
            label(ctx) {
              const unit = (ctx.chart.$hitloomUnits || {})[ctx.dataset.label] || '';
              return `${ctx.dataset.label}: ${valueText(ctx.parsed.y, unit)}`;
            },
          },
        },
      },
      scales: {
        x: {
          stacked: true,
          grid: {display: false},
          border: {display: false},
          ticks: {
            autoSkip: true,
            maxRotation: 0,
            minRotation: 0,
            callback(value) {
              return shortDate(this.getLabelForValue(value));
            },
          },
        },
        y: {
          type: 'linear',
          display: false,
          position: 'left',
          beginAtZero: true,
          border: {display: false},
          grid: {color: '#eee'},
        },
        y1: {
          type: 'linear',
          display: false,
          position: 'right',
          beginAtZero: true,
          border: {display: false},
          grid: {drawOnChartArea: false},
        },
      },
    },
  });
}

// A value as the tooltips and axes show it, by the series' unit: durations (held in minutes) as
// minutes and seconds, rates with two decimals and "%", counts in the browser's locale.
function valueText(value, unit) {
  if (value === null || value === undefined) return '';
  if (unit === 'minutes') {
    const seconds = Math.round(value * 60);
    const m = Math.floor(seconds / 60);
    const s = seconds % 60;
    return m > 0 ? `${m} min ${s} s` : `${s} s`;
  }
  if (unit === '%') return `${Number(value).toFixed(2)}%`;
  if (!Number.isInteger(value)) return Number(value).toFixed(2);
  return Number(value).toLocaleString();
}

function axisTitle(label, unit) {
  return unit ? `${label} (${unit})` : label;
}

function applyAxis(axis, label, max, step, unit) {
  axis.display = label !== '';
  axis.max = max === undefined || max === null ? undefined : max;
  // The options are Chart.js proxies: set leaves, never re-assign a whole branch.
  axis.ticks.stepSize = step === undefined || step === null ? undefined : step;
  axis.title.display = label !== '';
  axis.title.text = axisTitle(label || '', unit);
  axis.ticks.callback = (value) => (unit === '%' ? `${value}%` : Number(value).toLocaleString());
}

// A day still under way (today) is drawn with a dashed segment into it and a hollow point, so
// that its low count reads as "not over yet", not as a fall; the days after it are left out.
function partialDay(today, colour) {
  if (typeof today !== 'number') return {};
  return {
    segment: {borderDash: (ctx) => (ctx.p1DataIndex === today ? [4, 4] : undefined)},
    // The legend takes the first point's colour, so every other point names its colour too.
    pointBackgroundColor: (ctx) => (ctx.dataIndex === today ? 'transparent' : colour),
  };
}

function seriesValues(data, label, today) {
  return data.map((row, i) => (typeof today === 'number' && i > today ? null : row[label]));
}

// `compare`, when given, is another period ({label, data}, its days beside these day by day): the
// main series of that period is drawn as a dashed line on the same axis. `today`, when given, is
// the index of the day still under way.
const secondRim = '#3d7fb0';

function setupChart(
    chart, data, label1, max1, step1, label2, max2, step2, compare, today, unit1, unit2) {
  const datasets = [];
  if (label1) {
    datasets.push({
      label: label1,
      data: seriesValues(data, label1, today),
      borderColor: 'rgba(65, 139, 195, 1.0)',
      backgroundColor: 'rgba(65, 139, 195, 1.0)',
      yAxisID: 'y',
      ...partialDay(today, 'rgba(65, 139, 195, 1.0)'),
    });
  }
  if (label1 && compare && Array.isArray(compare.data)) {
    datasets.push({
      label: `${label1} (${compare.label})`,
      data: data.map((row, i) => (i < compare.data.length ? compare.data[i][label1] : null)),
      borderColor: 'rgba(65, 139, 195, 0.8)',
      backgroundColor: 'rgba(65, 139, 195, 0.8)',
      borderDash: [6, 4],
      pointStyle: 'line',
      yAxisID: 'y',
    });
  }
  if (label2) {
    // The light second colour alone would not tell the series apart (nor read on white): it
    // also has a dotted line, diamond points with a dark rim and an axis of its own, titled.
    datasets.push({
      label: label2,
      data: seriesValues(data, label2, today),
      borderColor: '#B6DDF1',
      backgroundColor: '#B6DDF1',
      borderWidth: 3,
      borderDash: [2, 3],
      pointStyle: 'rectRot',
      pointRadius: 4,
      pointBorderColor: secondRim,
      pointBorderWidth: 1.5,
      yAxisID: 'y1',
    });
  }
  chart.data.labels = data.map((row) => row.date);
  chart.data.datasets = datasets;
  const units = {};
  if (label1) units[label1] = unit1;
  if (label2) units[label2] = unit2;
  if (label1 && compare) units[`${label1} (${compare.label})`] = unit1;
  chart.$hitloomUnits = units;
  applyAxis(chart.options.scales.y, label1 || '', max1, step1, unit1);
  applyAxis(chart.options.scales.y1, label2 || '', max2, step2, unit2);
  chart.update();
}

// The page's data for its charts stands in JSON blocks (never run), read once the page is parsed:
// the site's content security policy runs no inline script.
function jsonBlock(id) {
  const element = document.getElementById(id);
  return element ? JSON.parse(element.textContent) : null;
}

function withParam(url, name, value) {
  return `${url}${url.indexOf('?') < 0 ? '?' : '&'}${name}=${value}`;
}

// The daily chart with its two series selects; choosing a series loads the page for it.
function initDailyChart() {
  const config = jsonBlock('daily-chart-config');
  if (!config) return;
  const chart = initChart('dailyChart');
  const select1 = document.getElementById('chartOptions1');
  const select2 = document.getElementById('chartOptions2');

  function addOption(select, label) {
    const option = document.createElement('option');
    option.value = label;
    option.textContent = label;
    select.appendChild(option);
  }

  function fill(label1, given2) {
    const label2 = label1 === given2 ? '' : given2;
    select1.textContent = '';
    select2.textContent = '';
    addOption(select2, '');
    let max1;
    let step1;
    let max2;
    let step2;
    let unit1 = '';
    let unit2 = '';
    config.values.forEach((series) => {
      if (series.label !== label2) addOption(select1, series.label);
      else {
        max2 = series.max;
        step2 = series.step;
        unit2 = series.unit || '';
      }
      if (series.label !== label1) addOption(select2, series.label);
      else {
        max1 = series.max;
        step1 = series.step;
        unit1 = series.unit || '';
      }
    });
    select1.value = label1;
    select2.value = label2;
    setupChart(
        chart, config.data, label1, max1, step1, label2, max2, step2, config.compare, config.today,
        unit1, unit2);
  }

  function go() {
    // A page without an address of its own (a published copy on disk) draws the choice in place.
    if (!config.baseUrl) {
      fill(select1.value, select2.value);
      return;
    }
    let url = config.baseUrl;
    [['c1', select1.value], ['c2', select2.value]].forEach(([name, value]) => {
      if (value !== '') url = withParam(url, name, encodeURIComponent(value));
    });
    window.location.href = url;
  }

  fill(config.chart1, config.chart2);
  onChosen(select1, go);
  onChosen(select2, go);
}

// Calls `go` once an option of `select` is chosen: by a click or a tap, by Enter, or by leaving
// the control with another option than it had. Arrow keys on a closed select change its value
// at once (and fire "change"); acting on that would load a page at every key, and a keyboard
// user could never move past the first neighbouring option.
const movingKeys =
    ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown'];
function onChosen(select, go) {
  const initial = select.value;
  let byKey = false;
  let gone = false;
  const choose = () => {
    if (gone || select.value === initial) return;
    gone = true;
    go();
  };
  select.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      choose();
    } else if (movingKeys.includes(e.key) || e.key.length === 1) {
      byKey = true;
    }
  });
  select.addEventListener('pointerdown', () => {
    byKey = false;
  });
  select.addEventListener('change', () => {
    if (byKey) return;
    choose();
  });
  select.addEventListener('blur', choose);
}

// The two dates of the range control lead to the explicit range of those days (in the order
// they are in, whichever field holds which).
function wireRangeForm() {
  const form = document.getElementById('range-form');
  if (!form) return;
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const from = document.getElementById('range-from').value.replace(/-/g, '');
    const to = document.getElementById('range-to').value.replace(/-/g, '');
    if (!/^[0-9]{8}$/.test(from) || !/^[0-9]{8}$/.test(to)) return;
    const [first, last] = from <= to ? [from, to] : [to, from];
    window.location.href = `${form.dataset.prefix}${first}-${last}${form.dataset.suffix}`;
  });
}

// The filter fields, the pager and the selects whose options are addresses.
function wireControls() {
  document.querySelectorAll('select[data-navigate]').forEach((select) => {
    onChosen(select, () => {
      window.location.href = select.value;
    });
  });
  wireRangeForm();
  function wireFilter(fieldId, buttonId) {
    const field = document.getElementById(fieldId);
    const button = document.getElementById(buttonId);
    if (!field || !button || field.disabled) return;
    // Typing and then clicking the button fires both: the field's change (it loses focus), then
    // the click. The second navigation to the same place would abort the first.
    let pending = '';
    const apply = () => {
      const target =
          withParam(field.dataset.url, field.dataset.param, encodeURIComponent(field.value));
      if (target === pending) return;
      pending = target;
      window.location.href = target;
    };
    button.addEventListener('click', apply);
    field.addEventListener('change', apply);
  }
  function wireLink(id) {
    const element = document.getElementById(id);
    if (!element) return;
    element.addEventListener('click', () => {
      if (element.dataset.url !== undefined) window.location.href = element.dataset.url;
    });
  }
  wireFilter('filter-text', 'filter-submit');
  wireFilter('filter-text-2', 'filter-submit-2');
  ['filter-show-all', 'filter-show-all-2', 'report-pager-left', 'report-pager-right'].forEach(wireLink);
  const goTo = document.getElementById('report-pager-fr');
  if (goTo) {
    goTo.addEventListener('change', () => {
      const row = parseInt(goTo.value, 10);
      const start = Number.isNaN(row) ? 'x' : String(Math.max(row, 1) - 1);
      window.location.href = withParam(goTo.dataset.url, 'rs', start);
    });
  }
}

document.addEventListener('DOMContentLoaded', () => {
  wireControls();
  initSites();
  initDailyChart();
  const pie = jsonBlock('audience-nvr-config');
  if (pie) initChartWithParameters('audience-nvr-chart', pie);
});

// The chart drawn on the canvas with that id, for the browser's console (and the browser tests).
function chartOf(elementId) {
  return charts.find((chart) => chart.canvas && chart.canvas.id === elementId) || null;
}

window.Hitloom = {
  initChartWithParameters,
  initChart,
  setupChart,
  chartOf
};
