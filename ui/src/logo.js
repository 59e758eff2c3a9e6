// The product's mark, carried in the script so the page needs no image file of its own.
const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
  '<rect width="64" height="64" rx="14" fill="#0eac40"/>' +
  '<path d="M47 13c-13 2-23 11-27 25l-3 11 4 1 3-9c7-1 13-4 17-9-4 0-7-1-9-2 5-1 9-4 12-8-3 0-5-1-6-2 4-2 7-4 9-7z" fill="#fff"/>' +
  '<path d="M16 52h24" stroke="#fff" stroke-width="3" stroke-linecap="round"/>' +
  '</svg>';

export const LOGO_URL = 'data:image/svg+xml;utf8,' + encodeURIComponent(LOGO_SVG);
