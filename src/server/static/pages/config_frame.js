// Pieces the channels, apps and settings pages share: the banner over the
// page, the rail of its tabs, status tags, form fields and the redraw that
// keeps what the owner is typing. Secret fields are always drawn empty; a
// saved secret shows only as a note beside the field's label.

function cfgOptions(pairs, value) {
  return pairs
    .map(
      ([v, label]) =>
        '<option value="' + esc(v) + '"' + (v === value ? " selected" : "") + ">" + esc(label) + "</option>"
    )
    .join("");
}

// tone: "ok" (green), "busy" (in progress), "warn" (amber), "bad" (red) or "".
function cfgTag(text, tone, extraClass) {
  return (
    '<span class="tag cfg-tag' +
    (tone ? " " + tone : "") +
    (extraClass ? " " + extraClass : "") +
    '">' +
    esc(text) +
    "</span>"
  );
}

function cfgIcon(name) {
  return '<svg class="ico" aria-hidden="true"><use href="#' + esc(name) + '"></use></svg>';
}

// A text field that browsers and password managers leave alone and that is
// never filled from a record: what is saved stays on the service's side.
// What the owner types survives a redraw until it is sent (cfgForgetTyped).
function cfgSecretInput(id, placeholder, attrs) {
  return (
    '<input id="' +
    esc(id) +
    '" type="password" value="" data-keep autocomplete="new-password" spellcheck="false" ' +
    'data-lpignore="true" data-1p-ignore="true" data-bwignore="true" data-form-type="other" placeholder="' +
    esc(placeholder) +
    '"' +
    (attrs ? " " + attrs : "") +
    ">"
  );
}

// A labelled field around a control whose markup is given.
function cfgField(label, control, hint) {
  return (
    '<label class="field"><span class="field-label">' +
    esc(label) +
    "</span>" +
    control +
    (hint ? '<span class="cfg-hint">' + esc(hint) + "</span>" : "") +
    "</label>"
  );
}

// One "label：value" line of a status list; the value is text.
function cfgLine(label, value, valueClass) {
  return (
    '<li><span class="cfg-line-label">' +
    esc(label) +
    '</span><span class="cfg-line-value' +
    (valueClass ? " " + valueClass : "") +
    '">' +
    esc(value) +
    "</span></li>"
  );
}

function cfgBanner(o) {
  return (
    '<div class="panel cfg-banner"><div class="cfg-banner-icon">' +
    cfgIcon(o.icon) +
    '</div><div class="cfg-banner-main"><div class="cfg-banner-title"><h1 class="page-title">' +
    esc(o.title) +
    "</h1>" +
    (o.tag || "") +
    '</div><p class="page-sub">' +
    (o.subHtml || "") +
    '</p></div><div class="cfg-banner-actions">' +
    (o.actions || "") +
    "</div></div>"
  );
}

// items: [{id, label, badge, dot ("ok", "bad" or "")}]; onclick gets the id.
function cfgRail(label, items, active, handler) {
  const buttons = items
    .map((it) => {
      const on = it.id === active;
      return (
        '<button type="button" class="cfg-rail-item' +
        (on ? " active" : "") +
        '" data-tab="' +
        esc(it.id) +
        '"' +
        (on ? ' aria-current="page"' : "") +
        ' onclick="' +
        handler +
        "(" +
        jsArg(it.id) +
        ')">' +
        (it.dot !== undefined ? '<span class="cfg-dot' + (it.dot ? " " + it.dot : "") + '"></span>' : "") +
        '<span class="cfg-rail-label">' +
        esc(it.label) +
        "</span>" +
        (it.badge !== undefined ? '<span class="cfg-rail-badge">' + esc(String(it.badge)) + "</span>" : "") +
        "</button>"
      );
    })
    .join("");
  return (
    '<nav class="cfg-rail" aria-label="' +
    esc(label) +
    '"><div class="cfg-rail-head">' +
    esc(label) +
    "</div>" +
    buttons +
    "</nav>"
  );
}

function cfgDrawnValue(el) {
  if (el.tagName.toLowerCase() !== "select") return el.defaultValue;
  const chosen = Array.from(el.options).find((o) => o.defaultSelected) || el.options[0];
  return chosen ? chosen.value : "";
}

function cfgFormScope(el) {
  const form = el.closest("[data-form]");
  return form ? form.getAttribute("data-form") : "";
}

// Replaces the stage's markup and keeps what the owner typed into fields
// marked data-keep (and where the caret was), unless the record a field was
// drawn from changed meanwhile or the field now belongs to another form
// (data-form names it): then the fresh value wins. Polls, live refreshes and
// busy marks redraw pages while the owner types.
function cfgDraw(stage, html) {
  const kept = [];
  stage.querySelectorAll("[data-keep][id]").forEach((el) => {
    kept.push({ id: el.id, value: el.value, drawn: cfgDrawnValue(el), scope: cfgFormScope(el) });
  });
  const active = document.activeElement;
  const focusId = active && stage.contains(active) && active.id ? active.id : "";
  let caret = null;
  if (focusId && typeof active.selectionStart === "number") {
    try {
      caret = [active.selectionStart, active.selectionEnd];
    } catch (e) {
      caret = null;
    }
  }
  stage.innerHTML = html;
  for (const k of kept) {
    const el = byId(k.id);
    if (!el || !stage.contains(el) || cfgFormScope(el) !== k.scope || cfgDrawnValue(el) !== k.drawn) continue;
    if (el.value !== k.value) el.value = k.value;
  }
  if (focusId) {
    const el = byId(focusId);
    if (el && stage.contains(el) && typeof el.focus === "function") {
      el.focus();
      if (caret && typeof el.setSelectionRange === "function") {
        try {
          el.setSelectionRange(caret[0], caret[1]);
        } catch (e) {
          // Fields without a caret (numbers, selects) refuse; focus is enough.
        }
      }
    }
  }
}

// After a save the fields show what was stored, not what was typed.
function cfgForgetTyped() {
  const stage = byId("view-stage");
  if (!stage) return;
  stage.querySelectorAll("[data-keep]").forEach((el) => {
    el.value = cfgDrawnValue(el);
  });
}

function cfgValue(id) {
  const el = byId(id);
  return el ? String(el.value == null ? "" : el.value) : "";
}

// Puts text on the clipboard; false when the browser refuses.
async function cfgCopy(text) {
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") return false;
    await navigator.clipboard.writeText(String(text));
    return true;
  } catch (e) {
    return false;
  }
}

function cfgDownload(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
