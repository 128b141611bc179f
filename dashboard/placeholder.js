// The panel a screen shows while its module is not part of this build: it names what is
// missing and shows no figures.
export function showPlaceholder(container, text) {
  const line = document.createElement('p');
  line.className = 'placeholder';
  line.textContent = text;
  container.append(line);
  return line;
}
