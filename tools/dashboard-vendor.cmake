# Browser libraries the dashboard embeds from node_modules, at the versions pinned by
# package-lock.json (installed by scripts/setup with npm ci). Pairs of a source file,
# relative to the source root, and its path in the embedded tree; pass the list as the
# FILES of the dashboard's vorn_embed call. The dashboard's test stand-in reads this list
# too, so both serve the same paths.
set(VORN_DASHBOARD_VENDOR_FILES
  node_modules/@xterm/xterm/lib/xterm.mjs         dashboard/assets/terminal/xterm.js
  node_modules/@xterm/xterm/css/xterm.css         dashboard/assets/terminal/xterm.css
  node_modules/@xterm/addon-fit/lib/addon-fit.mjs dashboard/assets/terminal/addon-fit.js
  node_modules/hls.js/dist/hls.light.min.mjs      dashboard/assets/hls/hls.light.js
)
