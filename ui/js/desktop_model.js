// What closing the window does on this desktop, and the texts that say so. The facts come with
// the state answer and the "desktop" event: whether a tray host shows the icon, and the
// notification server ("none", "plain" or "actions").

// "tray": the tray icon brings the window back; "background": no tray host, a notification
// says where the program went (and, where the server has actions, offers Open and Quit);
// "quit": neither, so a close quits. Facts not known yet count as a tray.
export function closeMode(desktop) {
  if (!desktop || desktop.tray !== false) return "tray";
  return desktop.notifications === "plain" || desktop.notifications === "actions" ? "background" : "quit";
}

// Whether closing the window keeps the program running here: the setting is on and something
// (the tray icon or the notification) shows where the program went.
export function keepsRunning(closeToTray, desktop) {
  return Boolean(closeToTray) && closeMode(desktop) !== "quit";
}

// The Watch list's lead: the promise to record with the window closed only where a close keeps
// the program running.
export function watchLead(closeToTray, desktop) {
  return keepsRunning(closeToTray, desktop)
    ? "We'll start recording the second they go live, even with this window closed."
    : "We'll start recording the second they go live, while this window is open.";
}

// What went of what showed the program without its window, between two sets of facts: "tray"
// (the tray host), "notifications" (the notification server), "both", or null when neither did.
export function wentAway(before, after) {
  const shows = (d) => d.notifications === "plain" || d.notifications === "actions";
  if (!before || !after) return null;
  const tray = before.tray === true && after.tray === false;
  const notifications = shows(before) && !shows(after);
  if (tray && notifications) return "both";
  return tray ? "tray" : notifications ? "notifications" : null;
}

// The Watch list's footer line. Quit is in the menu, on every page. Where a close quits because
// nothing shows the program without its window, it names what went (`lost`, as wentAway and the
// "window-returned" event say), or both when nothing went in this run.
export function closeLine(app, closeToTray, desktop, lost = null) {
  if (!closeToTray) return `Closing the window quits ${app}.`;
  switch (closeMode(desktop)) {
    case "tray": return `Closing the window keeps ${app} watching from the tray.`;
    case "background": return `Closing the window keeps ${app} watching in the background.`;
    default:
      if (lost === "tray")
        return `Closing the window quits ${app}: the tray icon is gone, and this desktop shows no notifications.`;
      if (lost === "notifications")
        return `Closing the window quits ${app}: desktop notifications stopped, and this desktop shows no tray icon.`;
      return `Closing the window quits ${app}: this desktop shows no tray icon and no notifications.`;
  }
}

// Settings' row of the close_to_tray setting: its name, its line, and whether it has a switch.
// Where nothing could show the program without its window the switch would do nothing: the row
// only says what closing does. Without a tray the line says what closing does with the switch as
// it stands (`on`, the setting).
export function keepRunningRow(desktop, on = true) {
  switch (closeMode(desktop)) {
    case "tray":
      if (on === false) {
        return { name: "Keep running in the tray", toggle: true,
                 text: "Off: closing the window quits Kavre; running recordings are stopped and saved first. " +
                       "Switch it on to keep the watch list and recordings going from the tray icon." };
      }
      return { name: "Keep running in the tray", toggle: true,
               text: "Closing the window keeps the watch list and recordings going. Quit from the tray icon." };
    case "background":
      if (on === false) {
        return { name: "Keep running in the background", toggle: true,
                 text: "Off: closing the window quits Kavre; running recordings are stopped and saved first. " +
                       "Switch it on to keep the watch list and recordings going without the window, " +
                       "with a notification that says so." };
      }
      return { name: "Keep running in the background", toggle: true,
               text: "This desktop shows no tray icon: closing the window keeps the watch list and recordings going, " +
                     (desktop.notifications === "actions"
                       ? "and a notification says so, with Open and Quit. "
                       : "and a notification says so; open it again from your applications menu. ") +
                     "In the window, Ctrl+Q or Quit in the menu quits." };
    default:
      return { name: "Closing the window", toggle: false,
               text: "Quits: this desktop has no tray icon and no notifications to show that recording goes on " +
                     "without the window. Running recordings are stopped and saved first." };
  }
}

// The line of Settings' "Start with my computer" row: where the program goes when it starts at
// log-in, as this desktop allows; switched off, that it starts only when opened.
export function startLine(desktop, on = true) {
  const start = closeMode(desktop) === "tray" ? "opens quietly in the tray when you log in, so the watch list keeps working."
    : closeMode(desktop) === "background"
      ? "starts in the background when you log in, so the watch list keeps working; a notification says so."
      : "opens the window when you log in, so the watch list keeps working.";
  if (on === false) {
    return `Off: Kavre starts only when you open it, and the watch list records nothing until then. ` +
           `Switch it on and it ${start}`;
  }
  return start[0].toUpperCase() + start.slice(1);
}

// The question asked before quitting while `count` recordings run, `converting` of them stopped
// already and only being saved (the window's Quit, Ctrl+Q and a close that quits; the tray's and
// a notice's Quit don't ask): its heading, its line and its confirming button.
export function quitQuestion(count, converting = 0) {
  const saving = Math.min(Math.max(Number(converting) || 0, 0), count);
  const capturing = count - saving;
  if (capturing === 0) {
    return saving === 1
      ? { title: "1 recording is still being saved", text: "Kavre quits once it is saved as MP4.",
          button: "Quit when saved" }
      : { title: `${saving} recordings are still being saved`, text: "Kavre quits once they are saved as MP4.",
          button: "Quit when saved" };
  }
  const title = capturing === 1 ? "Stop 1 recording and quit?" : `Stop ${capturing} recordings and quit?`;
  let text = capturing === 1 ? "The recording is saved as MP4 before closing" : "Each recording is saved as MP4 before closing";
  if (saving === 1) text += ", and 1 more is still being saved";
  else if (saving > 1) text += `, and ${saving} more are still being saved`;
  return { title, text: `${text}.`, button: "Stop and quit" };
}

// The quitting notice's line while the quit waits for `count` running recordings, `converting`
// of them stopped already and only being saved: stopping and saving while any still records,
// only saving once none does. With no count known it says what a quit does.
export function quittingLine(count, converting = 0) {
  const n = Math.max(Number(count) || 0, 0);
  const saving = Math.min(Math.max(Number(converting) || 0, 0), n);
  if (n === 0) return "Stopping your recordings and saving them as MP4 before closing.";
  if (saving < n) {
    return n === 1 ? "Stopping your recording and saving it as MP4 before closing."
      : "Stopping your recordings and saving them as MP4 before closing.";
  }
  return n === 1 ? "Saving your recording as MP4 before closing." : "Saving your recordings as MP4 before closing.";
}

// What the page says when the window came back because the hidden window's last trace went
// ("window-returned": the tray icon, or the notification server): why, and that closing the
// window now quits.
export function returnedLine(why) {
  const lead = why === "tray"
    ? "The tray icon is gone, so Kavre's window is back."
    : "Desktop notifications stopped, so Kavre's window is back.";
  return `${lead} Closing it now quits Kavre.`;
}

// The quitting notice once the recordings are done with, when some didn't finish ({saved,
// unfinished: [{name, failure, parts_path}]}): its heading and its line.
export function unfinishedReport({ saved = 0, unfinished = [] } = {}) {
  const n = unfinished.length;
  const title = n === 1 ? "A recording didn't finish" : `${n} recordings didn't finish`;
  // A recording whose parts' folder isn't its own (another user's at the name) has no parts
  // kept to speak of: its card says why.
  const kept = unfinished.every((u) => u.parts_path);
  let text = kept ? (n === 1 ? "Its parts are kept, so nothing recorded is lost."
    : "Their parts are kept, so nothing recorded is lost.")
    : n === 1 ? "Its card in the Library says why and what to do." : "Their cards in the Library say why and what to do.";
  if (saved === 1) text += " 1 other recording was saved as MP4.";
  else if (saved > 1) text += ` ${saved} other recordings were saved as MP4.`;
  return { title, text };
}
