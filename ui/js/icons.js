// Inline line icons (24 × 24, stroked in the current colour) and the logo.
const svg = (body, extra = "") =>
  `<svg class="icon" viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" ` +
  `stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" ` +
  `focusable="false"${extra}>${body}</svg>`;

export const icons = {
  home: svg('<path d="M3 11 12 4l9 7"/><path d="M5 10v10h14V10"/><path d="M10 20v-5h4v5"/>'),
  eye: svg('<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>'),
  grid: svg('<rect x="4" y="4" width="7" height="7" rx="1.5"/><rect x="13" y="4" width="7" height="7" rx="1.5"/>' +
            '<rect x="4" y="13" width="7" height="7" rx="1.5"/><rect x="13" y="13" width="7" height="7" rx="1.5"/>'),
  gear: svg('<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M4.2 4.2l2.1 2.1M17.7 17.7l2.1 2.1M2 12h3M19 12h3' +
            'M4.2 19.8l2.1-2.1M17.7 6.3l2.1-2.1"/>'),
  clock: svg('<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>'),
  menu: svg('<path d="M4 7h16M4 12h16M4 17h16"/>'),
  stop: svg('<rect x="6" y="6" width="12" height="12" rx="2"/>'),
  retry: svg('<path d="M20 11a8 8 0 1 0-2.3 5.7"/><path d="M20 4v7h-7"/>'),
  scissors: svg('<circle cx="6" cy="6" r="3"/><circle cx="6" cy="18" r="3"/><path d="M8.1 8.1 20 20M8.1 15.9 20 4"/>'),
  plus: svg('<path d="M12 5v14M5 12h14"/>'),
  monitor: svg('<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>'),
  power: svg('<path d="M12 3v8"/><path d="M6.3 6.9a8 8 0 1 0 11.4 0"/>'),
  dots: svg('<circle cx="5" cy="12" r="1.3"/><circle cx="12" cy="12" r="1.3"/><circle cx="19" cy="12" r="1.3"/>'),
};

export const logo =
  '<svg class="logo" viewBox="0 0 100 100" width="32" height="32" aria-hidden="true" focusable="false">' +
  '<rect width="100" height="100" rx="26" fill="#ECEAE3"/>' +
  '<rect x="24" y="56" width="52" height="16" rx="8" fill="#7B4DFF"/>' +
  '<rect x="24" y="38" width="52" height="16" rx="8" fill="#A07BFF"/>' +
  '<rect x="24" y="20" width="52" height="16" rx="8" fill="#C7B2FF"/>' +
  '<circle cx="74" cy="22" r="9" fill="#FF3B30" stroke="#ECEAE3" stroke-width="4"/></svg>';

// Three abstract backdrops of pale circles and rounded bars, picked by the channel's name hash.
const kBackdrops = [
  '<circle cx="70" cy="30" r="22"/><rect x="10" y="60" width="60" height="12" rx="6"/>',
  '<circle cx="25" cy="35" r="16"/><circle cx="80" cy="65" r="26"/>',
  '<rect x="15" y="20" width="70" height="12" rx="6"/><rect x="30" y="45" width="50" height="12" rx="6"/>' +
      '<circle cx="20" cy="75" r="10"/>',
];

export function backdrop(n) {
  return `<svg class="backdrop" viewBox="0 0 100 100" preserveAspectRatio="xMidYMid slice" ` +
         `aria-hidden="true" focusable="false"><g fill="#fff" opacity=".35">${kBackdrops[n % 3]}</g></svg>`;
}
