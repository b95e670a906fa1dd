// The page of all properties: its table sorted by a column's button and filtered by name, in
// the browser, since the page holds every row.

function sortRows(table, key, numeric) {
  const body = table.tBodies[0];
  const rows = Array.from(body.rows);
  // A second press on the same column turns the order round.
  const descending = !(table.dataset.sortKey === key && table.dataset.sortDesc === 'true');
  rows.sort((a, b) => {
    const x = a.dataset[key];
    const y = b.dataset[key];
    const order = numeric ? Number(x) - Number(y) : x.localeCompare(y);
    return descending ? -order : order;
  });
  table.dataset.sortKey = key;
  table.dataset.sortDesc = String(descending);
  table.querySelectorAll('th').forEach((th) => th.removeAttribute('aria-sort'));
  const head = table.querySelector(`button[data-sort="${key}"]`).closest('th');
  head.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
  rows.forEach((row) => body.appendChild(row));
}

export function initSites() {
  const table = document.getElementById('sites-table');
  if (!table) return;
  table.querySelectorAll('button[data-sort]').forEach((button) => {
    button.addEventListener(
        'click', () => sortRows(table, button.dataset.sort, button.hasAttribute('data-numeric')));
  });
  const filter = document.getElementById('sites-filter');
  filter.addEventListener('input', () => {
    const word = filter.value.trim().toLowerCase();
    Array.from(table.tBodies[0].rows).forEach((row) => {
      row.hidden = word !== '' && !row.dataset.name.toLowerCase().includes(word);
    });
  });
}
