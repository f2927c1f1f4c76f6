// Reminder actions that other pages offer: the modal that sets a local
// reminder, marking one done or dismissed, the proactive check on request
// and the test desktop notice.

// A local date and minute as the time input holds it: "YYYY-MM-DDTHH:MM".
function localInputMinute(d) {
  return (
    d.getFullYear() +
    "-" +
    pad2(d.getMonth() + 1) +
    "-" +
    pad2(d.getDate()) +
    "T" +
    pad2(d.getHours()) +
    ":" +
    pad2(d.getMinutes())
  );
}

function minutesFromNow(minutes) {
  return localInputMinute(new Date(Date.now() + minutes * 60000));
}

function tomorrowAtNine() {
  const d = new Date();
  d.setDate(d.getDate() + 1);
  d.setHours(9, 0, 0, 0);
  return localInputMinute(d);
}

function reminderModalBodyHtml() {
  const quick = [
    ["15 分钟后", "minutesFromNow(15)"],
    ["1 小时后", "minutesFromNow(60)"],
    ["3 小时后", "minutesFromNow(180)"],
    ["明天 09:00", "tomorrowAtNine()"],
  ];
  return (
    '<form id="reminder-form" class="modal-form" onsubmit="event.preventDefault(); submitReminderForm();">' +
    '<label class="field"><span class="field-label">提醒内容</span><input id="rem-title" type="text" required autocomplete="off"></label>' +
    '<label class="field"><span class="field-label">提醒时间</span>' +
    // A one-minute step keeps the value at "YYYY-MM-DDTHH:MM", never with seconds.
    '<input id="rem-time" type="datetime-local" step="60" required value="' +
    esc(minutesFromNow(60)) +
    '"></label><div class="rem-quick">' +
    quick
      .map(
        ([label, expr]) =>
          '<button type="button" class="btn btn-sm" onclick="setReminderTime(' + expr + ')">' + esc(label) + "</button>"
      )
      .join("") +
    '</div><label class="field"><span class="field-label">补充说明（可选）</span><textarea id="rem-body" rows="3" placeholder="补充说明（可选）"></textarea></label>' +
    '<div class="modal-form-foot"><button type="button" class="btn btn-ghost" onclick="closeModal(\'reminder-modal\')">取消</button>' +
    '<button type="submit" class="btn btn-primary">设定本地提醒</button></div></form>'
  );
}

function openReminderModal() {
  setText("reminder-modal-title", "新建本地定时提醒");
  const body = document.querySelector("#reminder-modal .modal-body");
  if (body) body.innerHTML = reminderModalBodyHtml();
  showModal("reminder-modal");
  const title = byId("rem-title");
  if (title) title.focus();
}

function setReminderTime(value) {
  const input = byId("rem-time");
  if (input) input.value = value;
}

async function submitReminderForm() {
  const title = trimText((byId("rem-title") || {}).value);
  const time = trimText((byId("rem-time") || {}).value);
  if (!title || !time) {
    showToast("请填写提醒内容与时间");
    return;
  }
  const remindAt = time.replace("T", " ");
  try {
    const data = await api("/api/reminders", {
      method: "POST",
      body: JSON.stringify({
        kind: "custom",
        title,
        body: trimText((byId("rem-body") || {}).value),
        remindAt,
        status: "pending",
      }),
    });
    closeModal("reminder-modal");
    takeAnswerLists(data, ["reminders", "stats"]);
    renderAll();
    showToast("已设定提醒（" + remindAt + "）");
  } catch (e) {
    showToast(errText(e));
  }
}

async function markReminder(id, status) {
  try {
    const data = await api("/api/reminders/" + encodeURIComponent(id), {
      method: "PATCH",
      body: JSON.stringify({ status }),
    });
    takeAnswerLists(data, ["reminders", "stats"]);
    renderAll();
  } catch (e) {
    showToast(errText(e));
  }
}

async function runProactiveCheck(createAlert, notify) {
  const body = { createAlert: createAlert !== false, notify: notify !== false };
  try {
    const data = await api("/api/reminders/check", { method: "POST", body: JSON.stringify(body) });
    takeAnswerLists(data, ["reminders", "stats"]);
    renderAll();
    const summary = isObject(data.report) ? trimText(data.report.summary) : "";
    showToast(summary || "主动巡检已完成", 4200);
  } catch (e) {
    showToast(errText(e));
  }
}

async function sendTestNotification() {
  try {
    await api("/api/reminders/test-notify", { method: "POST" });
    showToast("已发送一条测试桌面通知，请留意系统右上角");
  } catch (e) {
    showToast(errText(e), 4000);
  }
}
