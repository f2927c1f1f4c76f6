// Operations on the sector list, offered by the settings page's sector tab:
// add, rename, remove and replace the list by a preset.

const SECTOR_LIST_PRESETS = {
  generic: ["核心目标", "项目交付", "团队协作", "客户沟通", "产品研发", "个人成长"],
  eng: ["核心架构", "功能研发", "线上缺陷", "发布运维", "技术沉淀", "个人事务"],
  personal: ["核心目标", "工作项目", "学习成长", "健康运动", "财务生活", "灵感随记"],
};

function afterSectorChange(data, sent) {
  state.sectors = Array.isArray(data.sectors) ? data.sectors : sent;
  takeAnswerLists(data, ["tasks", "projects", "stats"]);
  state.sectorsDraft = null;
  populateSectorSelects();
  populateProjectSelects();
  renderAll();
}

async function putSectors(names) {
  const data = await api("/api/sectors", { method: "PUT", body: JSON.stringify({ sectors: names }) });
  afterSectorChange(data, names);
}

async function quickAddSector(inputId) {
  const input = byId(inputId || "settings-new-sector-input");
  const name = trimText(input ? input.value : "");
  if (!name) return;
  const lower = name.toLowerCase();
  if (list(state.sectors).some((s) => String(s).toLowerCase() === lower)) {
    showToast("该板块已存在");
    return;
  }
  try {
    await putSectors([...list(state.sectors), name]);
    const again = byId(inputId || "settings-new-sector-input");
    if (again) again.value = "";
    showToast("已新增板块「" + name + "」");
  } catch (e) {
    showToast(errText(e));
  }
}

async function quickRenameSector(oldName) {
  const answer = window.prompt("将板块「" + oldName + "」重命名为（同时更新该板块下的所有待办与项目）：", oldName);
  const newName = trimText(answer);
  if (answer === null || !newName || newName === oldName) return;
  try {
    const data = await api("/api/sectors/rename", { method: "POST", body: JSON.stringify({ oldName, newName }) });
    if (state.selectedSector === oldName) {
      state.selectedSector = newName;
      if (state.currentPage === "tasks") syncURL(true);
    }
    afterSectorChange(data, list(state.sectors).map((s) => (s === oldName ? newName : s)));
    showToast("板块已重命名为「" + newName + "」");
  } catch (e) {
    showToast(errText(e));
  }
}

async function quickDeleteSector(name) {
  if (list(state.sectors).length <= 1) {
    showToast("至少保留一个板块");
    return;
  }
  if (!window.confirm("确定移除板块「" + name + "」吗？（已有待办数据不会被删除）")) return;
  try {
    await putSectors(list(state.sectors).filter((s) => s !== name));
    if (state.selectedSector === name) {
      state.selectedSector = "all";
      if (state.currentPage === "tasks") syncURL(true);
      renderMainStage();
    }
    showToast("已移除板块「" + name + "」");
  } catch (e) {
    showToast(errText(e));
  }
}

async function quickApplySectorPreset(kind) {
  if (!Object.prototype.hasOwnProperty.call(SECTOR_LIST_PRESETS, kind)) return;
  if (!window.confirm("套用预设模板会替换当前的板块列表（已有待办不会被删除），确定继续吗？")) return;
  try {
    await putSectors(SECTOR_LIST_PRESETS[kind].slice());
    showToast("已应用板块模板");
  } catch (e) {
    showToast(errText(e));
  }
}
