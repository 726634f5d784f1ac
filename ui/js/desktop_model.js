// What closing the window does on this desktop, and the texts that say so. The facts come with
// the state answer and the "desktop" event: whether a tray host shows the icon, and the
// notification server ("none", "plain" or "actions").

// "tray": the tray icon brings the window back; "background": no tray host, a notification
// says where the program went; "quit": neither, so a close quits. Facts not known yet count as
// a tray.
export function closeMode(desktop) {
  if (!desktop || desktop.tray !== false) return "tray";
  return desktop.notifications === "plain" || desktop.notifications === "actions" ? "background" : "quit";
}

// The Watch list's footer line.
export function closeLine(app, closeToTray, desktop) {
  if (!closeToTray) return `Closing the window quits ${app}.`;
  switch (closeMode(desktop)) {
    case "tray": return `Closing the window keeps ${app} watching from the tray.`;
    case "background": return `Closing the window keeps ${app} watching in the background.`;
    default: return `Closing the window quits ${app}: this desktop has no tray to keep it in.`;
  }
}

// Settings' row of the close_to_tray switch: its name and its line.
export function keepRunningRow(desktop) {
  switch (closeMode(desktop)) {
    case "tray":
      return { name: "Keep running in the tray",
               text: "Closing the window keeps the watch list and recordings going. Quit from the tray icon." };
    case "background":
      return { name: "Keep running in the background",
               text: "This desktop shows no tray icon: closing the window keeps the watch list and recordings going, " +
                     "and a notification says so. To quit, turn this off and close the window." };
    default:
      return { name: "Keep running in the background",
               text: "This desktop has no tray icon and no notifications, so closing the window quits. " +
                     "Running recordings are stopped and saved first." };
  }
}
