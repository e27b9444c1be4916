// The operator's console page: HTML, style sheet and script served from the
// binary by AdminServer. The script reads the JSON API with the session cookie
// and sends every action with the session's CSRF token.
#include "server/admin_server.h"

namespace portlyn::server {

// Both sections start hidden, and the script shows the login or the app once it knows whether a
// session exists. The names tie the page to the script: a link's data-page, the id "page-" plus
// that name and a key of views must agree. Table bodies are empty because the script fills them; a
// new column needs its heading here, its cell in the row built there, and a new colspan where the
// table has an empty row (6 for clients, 12 for mappings). Scripts and styles stay in their own
// files, since the Content-Security-Policy of "default-src 'self'" blocks inline ones.
const char kConsoleHtml[] = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>portlyn-server · 运维控制台</title>
<link rel="stylesheet" href="/console.css">
<script src="/console.js" defer></script>
</head>
<body>
<section id="login" hidden>
  <form id="login-form" class="card">
    <h1>portlyn-server 运维控制台</h1>
    <label>操作员 <input id="login-name" name="name" autocomplete="username" required></label>
    <label>密码 <input id="login-password" name="password" type="password"
      autocomplete="current-password" required></label>
    <button id="login-button" type="submit">登录</button>
    <p id="login-error" class="error" role="alert"></p>
  </form>
</section>
<section id="app" hidden>
  <header>
    <strong>portlyn-server</strong>
    <nav>
      <a href="#overview" data-page="overview">概览</a>
      <a href="#clients" data-page="clients">客户端</a>
      <a href="#mappings" data-page="mappings">映射</a>
      <a href="#nodes" data-page="nodes">节点</a>
      <a href="#accounts" data-page="accounts">账号与套餐</a>
    </nav>
    <span id="who"></span>
    <button id="logout" class="plain">退出</button>
  </header>
  <p id="notice" role="status"></p>
  <main>
    <div id="page-overview" class="page">
      <div class="tiles" id="tiles"></div>
      <h2>最近一小时流量（每分钟）</h2>
      <div class="graph" id="graph-hour"></div>
      <h2>最近一天流量（每小时）</h2>
      <div class="graph" id="graph-day"></div>
    </div>
    <div id="page-clients" class="page">
      <h2>在线客户端</h2>
      <table id="clients-table"><thead><tr><th>账号</th><th>地址</th><th>版本</th>
        <th>在线时间</th><th>运行中的映射</th><th>操作</th></tr></thead><tbody></tbody></table>
    </div>
    <div id="page-mappings" class="page">
      <h2>映射 <button id="clear-offline" class="plain">清除离线记录</button></h2>
      <table id="mappings-table"><thead><tr><th>ID</th><th>名称</th><th>所有者</th><th>协议</th>
        <th>线路</th><th>节点</th><th>公网地址</th><th>状态</th><th>访客</th><th>流入</th>
        <th>流出</th><th>操作</th></tr></thead><tbody></tbody></table>
    </div>
    <div id="page-nodes" class="page">
      <h2>节点</h2>
      <table id="nodes-table"><thead><tr><th>ID</th><th>名称</th><th>状态</th><th>映射</th>
        <th>访客</th><th>流入</th><th>流出</th></tr></thead><tbody></tbody></table>
    </div>
    <div id="page-accounts" class="page">
      <h2>账号</h2>
      <table id="accounts-table"><thead><tr><th>ID</th><th>账号</th><th>邮箱</th><th>套餐</th>
        <th>状态</th><th>映射</th><th>流入</th><th>流出</th><th>操作</th></tr></thead>
        <tbody></tbody></table>
      <h2>套餐</h2>
      <table id="plans-table"><thead><tr><th>名称</th><th>带宽 Mbps</th><th>连接数</th>
        <th>映射数</th><th>等级</th><th>等级名称</th></tr></thead><tbody></tbody></table>
    </div>
  </main>
</section>
</body>
</html>
)HTML";

// The [hidden] rule needs its !important: #login sets display:flex, which would otherwise override
// the browser's own rule for the attribute and keep the login form visible. Pages work the other
// way round, hidden until go() in the script sets the class active. The colours --in and --out
// serve both the bars that the script draws and the legend below them, so the two cannot drift
// apart. The graph's SVG is stretched to the full width at 150 pixels, the height of its viewBox.
// The min-height of #notice and .error reserves a line, so a message does not push the content
// down.
const char kConsoleCss[] = R"CSS(
:root { --bg:#f4f6f9; --card:#fff; --ink:#1d2733; --muted:#66727f; --line:#dfe3e8;
  --accent:#2f6fde; --ok:#1f9d55; --bad:#d64545; --in:#2f6fde; --out:#f0a020; }
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { margin:0; font:14px/1.45 "WenQuanYi Micro Hei", "Noto Sans CJK SC", sans-serif;
  background:var(--bg); color:var(--ink); }
header { display:flex; align-items:center; gap:24px; padding:10px 20px; background:#1d2733;
  color:#fff; }
header nav { display:flex; gap:4px; flex:1; }
header nav a { color:#cfd7e0; text-decoration:none; padding:6px 12px; border-radius:6px; }
header nav a.active { background:var(--accent); color:#fff; }
#who { color:#cfd7e0; }
main { padding:8px 20px 24px; }
h1 { font-size:20px; margin:0 0 16px; }
h2 { font-size:16px; margin:20px 0 8px; display:flex; align-items:center; gap:12px; }
.card { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:24px; }
#login { display:flex; justify-content:center; padding-top:12vh; }
#login form { width:340px; display:flex; flex-direction:column; gap:12px; }
#login label { display:flex; flex-direction:column; gap:4px; color:var(--muted); }
input, select { font:inherit; padding:6px 8px; border:1px solid var(--line); border-radius:6px; }
button { font:inherit; padding:6px 12px; border:0; border-radius:6px; background:var(--accent);
  color:#fff; cursor:pointer; }
button.plain { background:#e8edf3; color:var(--ink); }
button.danger { background:var(--bad); }
button.small { padding:3px 8px; font-size:12px; }
.error { color:var(--bad); min-height:1.4em; margin:0; }
#notice { margin:8px 20px 0; min-height:1.4em; color:var(--muted); }
table { width:100%; border-collapse:collapse; background:var(--card); border:1px solid var(--line);
  border-radius:10px; overflow:hidden; }
th, td { text-align:left; padding:7px 10px; border-bottom:1px solid var(--line); white-space:nowrap; }
th { background:#eef2f6; font-weight:600; color:var(--muted); font-size:12px; }
td.num { text-align:right; font-variant-numeric:tabular-nums; }
td .tag { display:inline-block; padding:1px 8px; border-radius:10px; font-size:12px; }
.tag.on { background:#e3f5ea; color:var(--ok); } .tag.off { background:#f1f3f5; color:var(--muted); }
.tag.bad { background:#fbe6e6; color:var(--bad); }
td button + button { margin-left:6px; }
.tiles { display:grid; grid-template-columns:repeat(auto-fill, minmax(170px, 1fr)); gap:12px;
  margin-top:12px; }
.tile { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:12px 16px; }
.tile b { display:block; font-size:24px; }
.tile span { color:var(--muted); font-size:12px; }
.graph { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:10px; }
.graph svg { width:100%; height:150px; display:block; }
.legend { font-size:12px; color:var(--muted); }
.legend i { display:inline-block; width:10px; height:10px; margin:0 4px 0 12px; }
.legend i.in { background:var(--in); } .legend i.out { background:var(--out); }
.page { display:none; } .page.active { display:block; }
)CSS";

// The delimiter JS is needed because the script contains )" in its fill attributes, which would
// end a plain raw string. Views build innerHTML, so free text from the server must pass through
// esc(). The CSRF token lives in memory only and comes back from /api/session after a reload.
// refresh() runs every 2 seconds but skips while a select has focus, since redrawing would close
// its menu. Graphs align to the server's clock: with now 7265 the hour starts at 7260 - 3540 =
// 3720, and a point at 7260 falls in bucket (7260 - 3720) / 60 = 59, the last.
const char kConsoleJs[] = R"JS(
'use strict';
let csrf = '';
let page = 'overview';
let timer = 0;
const $ = (id) => document.getElementById(id);

function esc(text) {
  return String(text).replace(/[&<>"']/g, (c) =>
    ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c]));
}
function bytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + ' ' + units[i];
}
function since(epoch) {
  if (!epoch) return '';
  let s = Math.max(0, Math.floor(Date.now() / 1000 - epoch));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return (h ? h + ' 小时 ' : '') + m + ' 分 ' + (s % 60) + ' 秒';
}
async function api(path, body) {
  const options = {credentials: 'same-origin', headers: {}};
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.headers['X-CSRF-Token'] = csrf;
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  const data = await res.json().catch(() => ({}));
  if (res.status === 401 && path !== '/api/login') { showLogin(); throw new Error('login'); }
  if (!res.ok) throw new Error(data.error || res.statusText);
  return data;
}
function notice(text) { $('notice').textContent = text; }

function showLogin() {
  clearInterval(timer);
  $('app').hidden = true;
  $('login').hidden = false;
}
function showApp(name) {
  $('login').hidden = true;
  $('app').hidden = false;
  $('who').textContent = '操作员 ' + name;
  go(location.hash.slice(1) || 'overview');
  clearInterval(timer);
  timer = setInterval(() => { if (!document.hidden) refresh(); }, 2000);
}
function go(name) {
  if (!$('page-' + name)) name = 'overview';
  page = name;
  for (const el of document.querySelectorAll('.page')) el.classList.toggle('active', el.id === 'page-' + name);
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('active', a.dataset.page === name);
  refresh();
}

function graph(el, points, step, count, from) {
  const buckets = [];
  for (let i = 0; i < count; i++) buckets.push({in: 0, out: 0});
  for (const p of points) {
    const i = Math.round((p.t - from) / step);
    if (i >= 0 && i < count) { buckets[i].in += p.in; buckets[i].out += p.out; }
  }
  const max = Math.max(1, ...buckets.map((b) => Math.max(b.in, b.out)));
  const w = 1000, h = 150, bw = w / count;
  let bars = '';
  buckets.forEach((b, i) => {
    const hi = b.in / max * (h - 20), ho = b.out / max * (h - 20);
    bars += '<rect x="' + (i * bw + 1) + '" y="' + (h - hi) + '" width="' + (bw / 2 - 1) +
      '" height="' + hi + '" fill="var(--in)"><title>' + bytes(b.in) + '</title></rect>';
    bars += '<rect x="' + (i * bw + bw / 2) + '" y="' + (h - ho) + '" width="' + (bw / 2 - 1) +
      '" height="' + ho + '" fill="var(--out)"><title>' + bytes(b.out) + '</title></rect>';
  });
  el.innerHTML = '<svg viewBox="0 0 ' + w + ' ' + h + '" preserveAspectRatio="none">' + bars +
    '<text x="4" y="14" font-size="12" fill="#66727f">' + bytes(max) + '</text></svg>' +
    '<div class="legend"><i class="in"></i>流入（访客发来）<i class="out"></i>流出（发给访客）</div>';
}

const views = {
  async overview() {
    const o = await api('/api/overview');
    const tiles = [
      [o.clients_online < 0 ? '—' : o.clients_online, '在线客户端'],
      [o.mappings_running + ' / ' + o.mappings, '运行中的映射'],
      [o.visitors_online, '在线访客'],
      [o.nodes_alive + ' / ' + o.nodes, '在线节点'],
      [o.accounts, '账号'],
      [bytes(o.bytes_in), '累计流入'],
      [bytes(o.bytes_out), '累计流出'],
    ];
    $('tiles').innerHTML = tiles.map(([v, k]) => '<div class="tile"><b>' + esc(v) + '</b><span>' +
      esc(k) + '</span></div>').join('');
    const minute = Math.floor(o.now / 60) * 60, hour = Math.floor(o.now / 3600) * 3600;
    graph($('graph-hour'), o.last_hour, 60, 60, minute - 59 * 60);
    graph($('graph-day'), o.last_day, 3600, 24, hour - 23 * 3600);
  },
  async clients() {
    const c = await api('/api/clients');
    $('clients-table').tBodies[0].innerHTML = c.clients.map((x) => '<tr data-account="' +
      x.account_id + '"><td>' + esc(x.account) + '</td><td>' + esc(x.address) + '</td><td>' +
      esc(x.version) + '</td><td>' + since(x.online_since) + '</td><td>' +
      x.mappings.map((m) => esc(m.name)).join('、') + '</td><td>' +
      '<button class="small danger" data-act="offline">踢下线</button>' +
      '<button class="small plain" data-act="quit">关闭客户端</button></td></tr>').join('') ||
      '<tr><td colspan="6">' + (c.available ? '没有在线的客户端' : '本进程不运行控制服务') + '</td></tr>';
  },
  async mappings() {
    const list = await api('/api/mappings');
    $('mappings-table').tBodies[0].innerHTML = list.map((m) => '<tr data-id="' + m.id + '"><td>' +
      m.id + '</td><td>' + esc(m.name) + '</td><td>' + esc(m.owner) + '</td><td>' + m.protocol +
      '</td><td>' + esc(m.line) + '</td><td>' + esc(m.node) + '</td><td>' + esc(m.public_address) +
      '</td><td>' + (m.disabled ? '<span class="tag bad">已停用</span> ' : '') +
      (m.running ? '<span class="tag on">运行中</span>' : '<span class="tag off">未运行</span>') +
      '</td><td class="num">' + m.visitors + '</td><td class="num" data-col="in">' +
      bytes(m.bytes_in) + '</td><td class="num" data-col="out">' + bytes(m.bytes_out) +
      '</td><td>' + (m.running ? '<button class="small plain" data-act="stop">停止</button>' : '') +
      (m.disabled ? '<button class="small" data-act="enable">启用</button>'
                  : '<button class="small danger" data-act="disable">停用</button>') +
      '</td></tr>').join('') || '<tr><td colspan="12">还没有映射</td></tr>';
  },
  async nodes() {
    const list = await api('/api/nodes');
    $('nodes-table').tBodies[0].innerHTML = list.map((n) => '<tr><td>' + esc(n.id) + '</td><td>' +
      esc(n.name) + '</td><td>' + (n.alive ? '<span class="tag on">在线</span>'
                                            : '<span class="tag bad">离线</span>') +
      '</td><td class="num">' + n.mappings + '</td><td class="num">' + n.visitors +
      '</td><td class="num">' + bytes(n.bytes_in) + '</td><td class="num">' + bytes(n.bytes_out) +
      '</td></tr>').join('');
  },
  async accounts() {
    const a = await api('/api/accounts');
    const options = (current) => a.plans.map((p) => '<option' + (p.name === current ? ' selected' : '') +
      '>' + esc(p.name) + '</option>').join('');
    $('accounts-table').tBodies[0].innerHTML = a.accounts.map((x) => '<tr data-account="' + x.id +
      '"><td>' + x.id + '</td><td>' + esc(x.name) + '</td><td>' + esc(x.email) +
      '</td><td><select data-act="plan">' + options(x.plan) + '</select></td><td>' +
      (x.locked ? '<span class="tag bad">已锁定</span>' : x.online ? '<span class="tag on">在线</span>'
                                                          : '<span class="tag off">离线</span>') +
      '</td><td class="num">' + x.running + ' / ' + x.mappings + '</td><td class="num">' +
      bytes(x.bytes_in) + '</td><td class="num">' + bytes(x.bytes_out) + '</td><td>' +
      (x.locked ? '<button class="small" data-act="unlock">解锁</button>'
                : '<button class="small danger" data-act="lock">锁定</button>') + '</td></tr>').join('');
    $('plans-table').tBodies[0].innerHTML = a.plans.map((p) => '<tr><td>' + esc(p.name) +
      '</td><td class="num">' + p.speed + '</td><td class="num">' + p.maxcon + '</td><td class="num">' +
      p.maxnat + '</td><td class="num">' + p.group_level + '</td><td>' + esc(p.group_name) +
      '</td></tr>').join('');
  },
};
let busy = false;
async function refresh() {
  if (busy || document.activeElement?.tagName === 'SELECT') return;
  busy = true;
  try { await views[page](); } catch (e) { if (e.message !== 'login') notice('读取失败：' + e.message); }
  busy = false;
}
async function act(path, body, done) {
  try { await api(path, body); notice(done); } catch (e) { if (e.message !== 'login') notice('操作失败：' + e.message); }
  refresh();
}

document.addEventListener('DOMContentLoaded', async () => {
  $('login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('login-error').textContent = '';
    try {
      const r = await api('/api/login', {name: $('login-name').value, password: $('login-password').value});
      csrf = r.csrf;
      $('login-password').value = '';
      showApp(r.name);
    } catch (e) { $('login-error').textContent = e.message; }
  });
  $('logout').addEventListener('click', async () => {
    await api('/api/logout', {}).catch(() => {});
    showLogin();
  });
  window.addEventListener('hashchange', () => go(location.hash.slice(1)));
  $('clear-offline').addEventListener('click', () => act('/api/offline/clear', {}, '已清除离线记录'));
  $('clients-table').addEventListener('click', (ev) => {
    const b = ev.target.closest('button'); if (!b) return;
    const account = b.closest('tr').dataset.account;
    act('/api/clients/kick', {account_id: account, mode: b.dataset.act}, '已通知客户端');
  });
  $('mappings-table').addEventListener('click', (ev) => {
    const b = ev.target.closest('button'); if (!b) return;
    const id = b.closest('tr').dataset.id;
    if (b.dataset.act === 'stop') act('/api/mappings/stop', {id}, '映射 ' + id + ' 已停止');
    else act('/api/mappings/disable', {id, disabled: b.dataset.act === 'disable' ? '1' : '0'},
             '映射 ' + id + (b.dataset.act === 'disable' ? ' 已停用' : ' 已启用'));
  });
  $('accounts-table').addEventListener('click', (ev) => {
    const b = ev.target.closest('button'); if (!b) return;
    const account = b.closest('tr').dataset.account;
    act('/api/accounts/lock', {account_id: account, locked: b.dataset.act === 'lock' ? '1' : '0'},
        b.dataset.act === 'lock' ? '账号已锁定' : '账号已解锁');
  });
  $('accounts-table').addEventListener('change', (ev) => {
    if (ev.target.dataset.act !== 'plan') return;
    const account = ev.target.closest('tr').dataset.account;
    act('/api/accounts/plan', {account_id: account, plan: ev.target.value}, '套餐已更改');
  });
  try {
    const s = await api('/api/session');
    csrf = s.csrf;
    showApp(s.name);
  } catch (e) { showLogin(); }
});
)JS";

}  // namespace portlyn::server
