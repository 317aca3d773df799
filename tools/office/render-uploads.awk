# Turns the local server's one-line summary of each status upload into a few readable lines: model,
# serial, counters, one bar per supply, alerts. Every other line passes through unchanged.
# Input lines: "METHOD PATH key=value ... supplies=[color:level/max,...] alerts=[text,...]"
function bar(level, max,    width, filled, out, i) {
  width = 20
  if (max <= 0 || level < 0) {
    if (level == -3) return "[ some left          ]"
    return "[ level unknown      ]"
  }
  filled = int(level * width / max + 0.5)
  if (filled > width) filled = width
  out = "["
  for (i = 0; i < width; i++) out = out (i < filled ? "#" : "-")
  return out "] " sprintf("%3d%%", int(level * 100 / max + 0.5))
}
/ \/api\/pub\/device\/status3 / && / supplies=\[/ {
  head = $0
  sub(/ supplies=\[.*$/, "", head)
  model = head; sub(/^.* model=/, "", model); sub(/ serial=.*$/, "", model)
  serial = head; sub(/^.* serial=/, "", serial); sub(/ (total|color|mono)=.*$/, "", serial)
  counters = head; if (!sub(/^.* serial=[^ ]* ?/, "", counters)) counters = ""
  supplies = $0; sub(/^.* supplies=\[/, "", supplies); sub(/\] alerts=\[.*$/, "", supplies)
  alerts = $0; sub(/^.* alerts=\[/, "", alerts); sub(/\]$/, "", alerts)
  printf "upload  %s  (serial %s)\n", (model == "" ? "model unknown" : model), (serial == "" ? "none" : serial)
  printf "        counters: %s\n", (counters == "" ? "none" : counters)
  n = split(supplies, items, ",")
  for (i = 1; i <= n; i++) {
    if (items[i] == "") continue
    color = items[i]; sub(/:[^:]*$/, "", color)
    amount = items[i]; sub(/^.*:/, "", amount)
    split(amount, lm, "/")
    printf "        %-8s %s  %s/%s\n", (color == "" ? "supply" : color), bar(lm[1] + 0, lm[2] + 0), lm[1], lm[2]
  }
  printf "        alerts: %s\n", (alerts == "" ? "none" : alerts)
  fflush()
  next
}
{ print; fflush() }
