// The report pages' script: Chart.js with every chart type registered, and one global, Hitloom,
// through which the inline scripts of the page templates draw their charts.
import { Chart, registerables } from 'chart.js';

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

function initChartWithParameters(elementId, params) {
  return new Chart(document.getElementById(elementId), params);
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
    data: { labels: [], datasets: [] },
    options: {
      animation: false,
      // The chart takes the width of its box (up to the canvas's own 900 pixels) and keeps its
      // height, so it fits a phone and stays readable there.
      responsive: true,
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: {
          display: true,
          position: 'top',
          align: 'start',
          labels: { usePointStyle: true, pointStyle: 'circle', boxWidth: 8, boxHeight: 8 },
        },
        tooltip: { enabled: true },
      },
      scales: {
        x: {
          stacked: true,
          grid: { display: false },
          border: { display: false },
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
          border: { display: false },
          grid: { color: '#eee' },
        },
        y1: {
          type: 'linear',
          display: false,
          position: 'right',
          beginAtZero: true,
          border: { display: false },
          grid: { drawOnChartArea: false },
        },
      },
    },
  });
}

function applyAxis(axis, label, max, step) {
  axis.display = label !== '';
  axis.max = max === undefined || max === null ? undefined : max;
  // The options are Chart.js proxies: set leaves, never re-assign a whole branch.
  axis.ticks.stepSize = step === undefined || step === null ? undefined : step;
}

function setupChart(chart, data, label1, max1, step1, label2, max2, step2) {
  const datasets = [];
  if (label1) {
    datasets.push({
      label: label1,
      data: data.map((row) => row[label1]),
      borderColor: 'rgba(65, 139, 195, 1.0)',
      backgroundColor: 'rgba(65, 139, 195, 1.0)',
      yAxisID: 'y',
    });
  }
  if (label2) {
    datasets.push({
      label: label2,
      data: data.map((row) => row[label2]),
      borderColor: '#B6DDF1',
      backgroundColor: '#B6DDF1',
      yAxisID: 'y1',
    });
  }
  chart.data.labels = data.map((row) => row.date);
  chart.data.datasets = datasets;
  applyAxis(chart.options.scales.y, label1 || '', max1, step1);
  applyAxis(chart.options.scales.y1, label2 || '', max2, step2);
  chart.update();
}

window.Hitloom = { initChartWithParameters, initChart, setupChart };
