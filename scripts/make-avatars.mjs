#!/usr/bin/env node
// Re-creates the five preset portraits under src/server/static/avatars/.
//
// Each portrait is drawn here as SVG and rendered to a square JPEG by the local
// Chromium through playwright-core. The JPEG quality is searched per picture so
// every file lands in a narrow size band: small enough to embed, large enough
// that the gradients do not band. Nothing is fetched; only the five pictures
// are written.
//
// Usage (from the repository root): node scripts/make-avatars.mjs

import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const kSize = 256;
// 13,312 bytes is 13 KiB; 15,000 keeps the top under 15 KB in either unit.
const kMinBytes = 13312;
const kMaxBytes = 15000;
const kTargetBytes = 14200;

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outDir = path.join(repoRoot, 'src', 'server', 'static', 'avatars');

// ---------------------------------------------------------------------------
// Shared drawing parts. All coordinates are on a 256 by 256 view box; the head
// sits a little above the centre so the face stays clear of the rounded corners
// at the small sizes the chat feed uses.

function backdrop(p) {
  return `
  <defs>
    <radialGradient id="bg" cx="0.5" cy="0.38" r="0.75">
      <stop offset="0" stop-color="${p.bgLight}"/>
      <stop offset="0.62" stop-color="${p.bg}"/>
      <stop offset="1" stop-color="${p.bgDeep}"/>
    </radialGradient>
    <radialGradient id="halo" cx="0.5" cy="0.5" r="0.5">
      <stop offset="0" stop-color="${p.accent}" stop-opacity="0.30"/>
      <stop offset="0.55" stop-color="${p.accent}" stop-opacity="0.10"/>
      <stop offset="1" stop-color="${p.accent}" stop-opacity="0"/>
    </radialGradient>
    <pattern id="grid" width="16" height="16" patternUnits="userSpaceOnUse">
      <path d="M16 0H0V16" fill="none" stroke="${p.accent}" stroke-opacity="0.07" stroke-width="1"/>
    </pattern>
    <filter id="glow" x="-50%" y="-50%" width="200%" height="200%">
      <feGaussianBlur stdDeviation="3"/>
    </filter>
    <filter id="soft" x="-20%" y="-20%" width="140%" height="140%">
      <feGaussianBlur stdDeviation="6"/>
    </filter>
  </defs>
  <rect width="256" height="256" fill="url(#bg)"/>
  <rect width="256" height="256" fill="url(#grid)"/>
  <circle cx="128" cy="100" r="120" fill="url(#halo)"/>
  <circle cx="128" cy="100" r="100" fill="none" stroke="${p.accent}" stroke-opacity="0.22" stroke-width="1.5"/>
  <circle cx="128" cy="100" r="100" fill="none" stroke="${p.accent}" stroke-opacity="0.55" stroke-width="3" stroke-linecap="round"
    pathLength="360" stroke-dasharray="50 310" transform="rotate(200 128 100)"/>
  <circle cx="128" cy="100" r="100" fill="none" stroke="${p.accent}" stroke-opacity="0.45" stroke-width="3" stroke-linecap="round"
    pathLength="360" stroke-dasharray="22 338" transform="rotate(12 128 100)"/>
  <circle cx="204.6" cy="164.3" r="2.5" fill="${p.accent}" fill-opacity="0.8"/>`;
}

const kFace = 'M86 102 C86 66 104 50 128 50 C152 50 170 66 170 102 C170 136 152 162 128 162 C104 162 86 136 86 102 Z';

function skinDefs(p) {
  return `
  <defs>
    <radialGradient id="skin" cx="0.4" cy="0.36" r="0.7">
      <stop offset="0" stop-color="${p.skinLight}"/>
      <stop offset="0.7" stop-color="${p.skin}"/>
      <stop offset="1" stop-color="${p.skinShade}"/>
    </radialGradient>
    <linearGradient id="rim" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0.72" stop-color="${p.accent}" stop-opacity="0"/>
      <stop offset="1" stop-color="${p.accent}" stop-opacity="0.38"/>
    </linearGradient>
    <linearGradient id="neck" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${p.skinShade}"/>
      <stop offset="0.55" stop-color="${p.skin}"/>
    </linearGradient>
    <linearGradient id="cloth" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="${p.clothLight}"/>
      <stop offset="1" stop-color="${p.cloth}"/>
    </linearGradient>
    <linearGradient id="hair" x1="0" y1="0" x2="0.6" y2="1">
      <stop offset="0" stop-color="${p.hairLight}"/>
      <stop offset="1" stop-color="${p.hair}"/>
    </linearGradient>
  </defs>`;
}

// Neck, ears and face; the shoulders and hair are drawn by each portrait.
function head(p) {
  return `
  <path d="M112 136 L144 136 L146 192 C136 198 120 198 110 192 Z" fill="url(#neck)"/>
  <ellipse cx="86" cy="110" rx="8" ry="12" fill="${p.skin}"/>
  <ellipse cx="170" cy="110" rx="8" ry="12" fill="${p.skin}"/>
  <ellipse cx="87" cy="110" rx="3.5" ry="6" fill="${p.skinShade}" opacity="0.6"/>
  <ellipse cx="169" cy="110" rx="3.5" ry="6" fill="${p.skinShade}" opacity="0.6"/>
  <path d="${kFace}" fill="url(#skin)"/>
  <path d="${kFace}" fill="url(#rim)"/>`;
}

function face(p) {
  const brow = p.browColor;
  return `
  <path d="M102 ${p.browY + 2} Q111 ${p.browY - 4} 120 ${p.browY}" fill="none" stroke="${brow}" stroke-width="3.6" stroke-linecap="round"/>
  <path d="M136 ${p.browY} Q145 ${p.browY - 4} 154 ${p.browY + 2}" fill="none" stroke="${brow}" stroke-width="3.6" stroke-linecap="round"/>
  <ellipse cx="111" cy="110" rx="6" ry="7.5" fill="${p.eye}"/>
  <ellipse cx="145" cy="110" rx="6" ry="7.5" fill="${p.eye}"/>
  <circle cx="109" cy="107" r="2.3" fill="#ffffff"/>
  <circle cx="143" cy="107" r="2.3" fill="#ffffff"/>
  <circle cx="113.5" cy="113" r="1" fill="#ffffff" opacity="0.7"/>
  <circle cx="147.5" cy="113" r="1" fill="#ffffff" opacity="0.7"/>
  ${p.lashes ? `
  <path d="M104 105 Q111 99 118 104" fill="none" stroke="${p.eye}" stroke-width="2.6" stroke-linecap="round"/>
  <path d="M138 104 Q145 99 152 105" fill="none" stroke="${p.eye}" stroke-width="2.6" stroke-linecap="round"/>
  <path d="M103.5 105 L100 102.5" stroke="${p.eye}" stroke-width="2" stroke-linecap="round"/>
  <path d="M152.5 105 L156 102.5" stroke="${p.eye}" stroke-width="2" stroke-linecap="round"/>` : ''}
  <path d="M128 116 Q124.5 126 129 128" fill="none" stroke="${p.skinShade}" stroke-width="2.4" stroke-linecap="round"/>
  <ellipse cx="101" cy="127" rx="8" ry="4.5" fill="${p.blush}" opacity="0.35"/>
  <ellipse cx="155" cy="127" rx="8" ry="4.5" fill="${p.blush}" opacity="0.35"/>
  <path d="M115 136 Q128 146 141 136 Q128 141 115 136 Z" fill="${p.lip}" stroke="${p.lip}" stroke-width="2.6" stroke-linejoin="round"/>`;
}

// The figure is drawn at a comfortable scale and then enlarged about a point
// below the chin, so the face fills more of the frame at 18 to 30 pixels.
function svg(back, figure) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${kSize}" height="${kSize}" viewBox="0 0 256 256">${back}
  <g transform="translate(128 176) scale(1.14) translate(-128 -176)">${figure}
  </g>
</svg>`;
}

// ---------------------------------------------------------------------------
// The portraits.

function aria() {
  const p = {
    bg: '#0d2621', bgLight: '#1d4d43', bgDeep: '#071712', accent: '#34d399',
    skin: '#f2c4a4', skinLight: '#fde1cc', skinShade: '#d79a7a',
    hair: '#2b1712', hairLight: '#6b3a26', cloth: '#0f5547', clothLight: '#1f8a72',
    eye: '#2a1b17', browColor: '#3b2119', browY: 94, blush: '#f08a8a', lip: '#c8575f',
    lashes: true,
  };
  return svg(backdrop(p), `${skinDefs(p)}
  <path d="M76 108 C70 58 100 38 130 38 C162 38 188 60 182 110 C178 146 190 176 184 204 L72 204 C66 176 80 146 76 108 Z" fill="url(#hair)"/>
  <path d="M30 256 C32 222 58 200 100 192 L156 192 C198 200 224 222 226 256 Z" fill="url(#cloth)"/>
  <path d="M100 192 L128 226 L156 192 L146 186 L128 206 L110 186 Z" fill="#d9f7ec"/>
  <path d="M100 192 L128 226 L118 256 L92 256 L86 200 Z" fill="#0b3f35" opacity="0.55"/>
  <path d="M156 192 L128 226 L138 256 L164 256 L170 200 Z" fill="#0b3f35" opacity="0.55"/>
  <path d="M64 232 C86 218 100 214 112 214" fill="none" stroke="${p.accent}" stroke-width="2" stroke-opacity="0.7" stroke-linecap="round"/>
  <circle cx="170" cy="226" r="4" fill="${p.accent}"/>
  <circle cx="170" cy="226" r="8" fill="${p.accent}" opacity="0.35" filter="url(#glow)"/>
  ${head(p)}
  ${face(p)}
  <path d="M82 108 C76 60 106 42 132 44 C160 44 180 64 174 102 C168 84 156 72 140 66 C126 84 104 96 82 108 Z" fill="url(#hair)"/>
  <path d="M140 66 C150 72 164 82 174 102 C172 78 160 58 140 52 Z" fill="${p.hair}" opacity="0.6"/>
  <path d="M106 56 C118 50 134 48 146 52" fill="none" stroke="#a86a47" stroke-width="3" stroke-opacity="0.55" stroke-linecap="round"/>
  <path d="M80 104 C74 150 86 180 72 210 C80 218 94 214 98 202 C102 176 92 146 92 118 Z" fill="url(#hair)"/>
  <path d="M176 104 C182 150 170 180 184 210 C176 218 162 214 158 202 C154 176 164 146 164 118 Z" fill="url(#hair)"/>
  <path d="M84 140 C82 160 86 178 80 198" fill="none" stroke="#a86a47" stroke-width="2" stroke-opacity="0.45" stroke-linecap="round"/>
  <path d="M172 98 C184 96 188 108 184 120" fill="none" stroke="#e6fff6" stroke-width="3" stroke-linecap="round"/>
  <rect x="170" y="102" width="10" height="16" rx="5" fill="#e6fff6"/>
  <circle cx="175" cy="110" r="3" fill="${p.accent}"/>
  <circle cx="175" cy="110" r="7" fill="${p.accent}" opacity="0.5" filter="url(#glow)"/>
  <path d="M172 116 C166 134 156 142 144 144" fill="none" stroke="#e6fff6" stroke-width="2" stroke-linecap="round" opacity="0.9"/>
  <circle cx="143" cy="144" r="2.6" fill="${p.accent}"/>`);
}

function nova() {
  const p = {
    bg: '#161938', bgLight: '#34367a', bgDeep: '#0b0c22', accent: '#c084fc',
    skin: '#e8b896', skinLight: '#f9d6bd', skinShade: '#c98d6c',
    hair: '#8c7fe0', hairLight: '#e4dcff', cloth: '#3b1f6e', clothLight: '#6d3fc0',
    eye: '#241a3d', browColor: '#6a5bb8', browY: 93, blush: '#f28bb0', lip: '#c2506f',
    lashes: true,
  };
  return svg(backdrop(p), `${skinDefs(p)}
  <defs>
    <linearGradient id="visor" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#67e8f9" stop-opacity="0.55"/>
      <stop offset="0.5" stop-color="#a78bfa" stop-opacity="0.35"/>
      <stop offset="1" stop-color="#f472b6" stop-opacity="0.55"/>
    </linearGradient>
  </defs>
  <path d="M74 104 C68 56 100 38 128 38 C158 38 190 56 182 104 C180 128 188 148 180 162 C174 170 162 168 160 158 L96 158 C94 168 82 170 76 162 C68 148 76 128 74 104 Z" fill="url(#hair)"/>
  <path d="M34 256 C36 222 62 200 100 194 L156 194 C194 200 220 222 222 256 Z" fill="url(#cloth)"/>
  <path d="M106 188 C112 204 144 204 150 188 L160 196 C150 218 106 218 96 196 Z" fill="#e9defc"/>
  <path d="M96 196 C106 218 150 218 160 196" fill="none" stroke="${p.accent}" stroke-width="2.5"/>
  <path d="M96 196 C106 218 150 218 160 196" fill="none" stroke="${p.accent}" stroke-width="6" opacity="0.5" filter="url(#glow)"/>
  <path d="M128 214 L128 256" stroke="#2a1552" stroke-width="3"/>
  <path d="M56 226 L80 214 M176 214 L200 226" stroke="${p.accent}" stroke-width="2" stroke-opacity="0.6" stroke-linecap="round"/>
  ${head(p)}
  ${face(p)}
  <path d="M80 110 C72 60 100 42 128 42 C158 42 186 60 178 110 C174 96 170 88 166 86 C156 92 146 88 140 92 C132 87 124 87 116 92 C110 88 100 92 92 86 C86 92 82 100 80 110 Z" fill="url(#hair)"/>
  <path d="M94 76 C110 82 150 82 164 76 C158 64 146 56 128 56 C110 56 100 64 94 76 Z" fill="${p.hairLight}" opacity="0.35"/>
  <path d="M76 110 C72 134 74 152 82 164 C90 168 98 162 96 154 C88 142 86 126 88 110 Z" fill="url(#hair)"/>
  <path d="M180 110 C184 134 182 152 174 164 C166 168 158 162 160 154 C168 142 170 126 168 110 Z" fill="url(#hair)"/>
  <path d="M108 52 C120 46 138 46 150 52" fill="none" stroke="#ffffff" stroke-width="3" stroke-opacity="0.5" stroke-linecap="round"/>
  <path d="M124 60 C120 70 118 80 116 90 M140 60 C142 70 142 80 140 90 M100 70 C96 80 94 92 92 104 M160 70 C164 80 166 92 166 104" fill="none" stroke="#5b4fb0" stroke-width="2" stroke-opacity="0.55" stroke-linecap="round"/>
  <path d="M84 100 C84 96 88 94 92 94 L164 94 C168 94 172 96 172 100 L172 118 C172 122 168 124 164 124 L92 124 C88 124 84 122 84 118 Z" fill="url(#visor)" stroke="#e0d4ff" stroke-width="1.5" stroke-opacity="0.8"/>
  <path d="M92 99 L156 99" stroke="#ffffff" stroke-width="2" stroke-opacity="0.55" stroke-linecap="round"/>
  <rect x="76" y="100" width="10" height="22" rx="4" fill="#e9defc"/>
  <rect x="170" y="100" width="10" height="22" rx="4" fill="#e9defc"/>
  <circle cx="175" cy="111" r="2.5" fill="#f472b6"/>
  <circle cx="175" cy="111" r="6" fill="#f472b6" opacity="0.6" filter="url(#glow)"/>`);
}

function leo() {
  const p = {
    bg: '#0f172a', bgLight: '#24345a', bgDeep: '#070b16', accent: '#38bdf8',
    skin: '#d9a27c', skinLight: '#efc3a2', skinShade: '#b57c58',
    hair: '#1c130e', hairLight: '#4a3122', cloth: '#1e2f5c', clothLight: '#33508f',
    eye: '#1d1410', browColor: '#24170f', browY: 95, blush: '#e0806b', lip: '#a45a4a',
    lashes: false,
  };
  return svg(backdrop(p), `${skinDefs(p)}
  <path d="M24 256 C26 220 56 198 102 190 L154 190 C200 198 230 220 232 256 Z" fill="url(#cloth)"/>
  <path d="M106 186 L128 214 L150 186 L156 196 L128 236 L100 196 Z" fill="#f1f5f9"/>
  <path d="M122 212 L134 212 L138 256 L118 256 Z" fill="#0ea5e9"/>
  <path d="M122 212 L134 212 L131 220 L125 220 Z" fill="#7dd3fc"/>
  <path d="M100 196 L129 240 L129 256 L78 256 L84 204 Z" fill="#15234a"/>
  <path d="M156 196 L127 240 L127 256 L178 256 L172 204 Z" fill="#15234a"/>
  <path d="M100 196 L128 240 L156 196" fill="none" stroke="${p.accent}" stroke-width="1.5" stroke-opacity="0.6"/>
  <circle cx="128" cy="248" r="2.2" fill="#0b1430"/>
  <rect x="158" y="222" width="14" height="6" rx="3" fill="${p.accent}"/>
  <rect x="154" y="218" width="22" height="14" rx="7" fill="${p.accent}" opacity="0.4" filter="url(#glow)"/>
  ${head(p)}
  ${face(p)}
  <path d="M84 104 C78 62 100 44 128 44 C158 44 180 60 174 104 C172 90 168 80 160 74 C140 78 112 74 98 68 C92 78 86 90 84 104 Z" fill="url(#hair)"/>
  <path d="M98 68 C114 54 150 48 170 66 C162 50 146 40 126 40 C106 40 92 52 98 68 Z" fill="url(#hair)"/>
  <path d="M112 54 C126 48 146 50 158 58" fill="none" stroke="#7a5238" stroke-width="3" stroke-opacity="0.6" stroke-linecap="round"/>
  <path d="M98 68 C110 66 124 62 132 54" fill="none" stroke="#000000" stroke-width="2" stroke-opacity="0.35" stroke-linecap="round"/>
  <rect x="166" y="100" width="12" height="18" rx="6" fill="#1e293b" stroke="#94a3b8" stroke-width="1.5"/>
  <circle cx="172" cy="109" r="3" fill="${p.accent}"/>
  <circle cx="172" cy="109" r="7" fill="${p.accent}" opacity="0.55" filter="url(#glow)"/>
  <path d="M170 118 C164 134 156 140 146 142" fill="none" stroke="#94a3b8" stroke-width="2" stroke-linecap="round"/>
  <circle cx="145" cy="142" r="2.4" fill="${p.accent}"/>`);
}

function kai() {
  const p = {
    bg: '#0b2233', bgLight: '#1b4a66', bgDeep: '#05121c', accent: '#22d3ee',
    skin: '#9c6644', skinLight: '#c08660', skinShade: '#7a4c30',
    hair: '#0d1116', hairLight: '#0e7490', cloth: '#c2410c', clothLight: '#fb923c',
    eye: '#140d0a', browColor: '#141010', browY: 93, blush: '#c86a5a', lip: '#6e3526',
    lashes: false,
  };
  return svg(backdrop(p), `${skinDefs(p)}
  <defs>
    <linearGradient id="lens" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#67e8f9" stop-opacity="0.55"/>
      <stop offset="1" stop-color="#0891b2" stop-opacity="0.25"/>
    </linearGradient>
  </defs>
  <path d="M26 256 C28 220 58 198 100 190 L156 190 C198 198 228 220 230 256 Z" fill="url(#cloth)"/>
  <path d="M92 194 C100 218 156 218 164 194 L172 200 C164 232 92 232 84 200 Z" fill="#9a3412"/>
  <path d="M112 214 L108 252 M144 214 L148 252" stroke="#fed7aa" stroke-width="3" stroke-linecap="round"/>
  <circle cx="108" cy="253" r="3" fill="#fed7aa"/>
  <circle cx="148" cy="253" r="3" fill="#fed7aa"/>
  <path d="M88 204 C84 176 172 176 168 204" fill="none" stroke="#1f2937" stroke-width="7" stroke-linecap="round"/>
  ${head(p)}
  ${face(p)}
  <g transform="translate(0 104) scale(1 0.84) translate(0 -104)">
  <path d="M84 104 C76 66 88 44 102 40 C100 30 110 22 120 27 C126 17 140 16 145 26 C154 19 168 24 167 37 C179 40 184 54 177 64 C183 78 179 92 174 104 C170 90 165 82 158 77 C154 86 145 88 140 81 C134 90 123 90 119 81 C111 89 101 87 99 79 C93 86 88 94 84 104 Z" fill="url(#hair)"/>
  <path d="M108 34 C112 30 116 29 120 30 M132 24 C136 22 140 23 142 26 M156 28 C160 28 163 30 164 34" fill="none" stroke="#67e8f9" stroke-width="3" stroke-linecap="round" opacity="0.9"/>
  <path d="M140 81 C146 74 150 68 152 60 M119 81 C122 74 124 68 124 62" fill="none" stroke="#000000" stroke-width="2" stroke-opacity="0.4" stroke-linecap="round"/>
  </g>
  <circle cx="111" cy="110" r="14" fill="url(#lens)" stroke="#e2e8f0" stroke-width="3"/>
  <circle cx="145" cy="110" r="14" fill="#0f172a" fill-opacity="0.12" stroke="#e2e8f0" stroke-width="3"/>
  <path d="M125 108 Q128 105 131 108" fill="none" stroke="#e2e8f0" stroke-width="3"/>
  <path d="M97 106 L86 102 M159 106 L170 102" stroke="#e2e8f0" stroke-width="3" stroke-linecap="round"/>
  <path d="M101 103 L107 103 M101 107 L111 107" stroke="#ecfeff" stroke-width="1.6" stroke-linecap="round" opacity="0.85"/>
  <circle cx="111" cy="110" r="17" fill="${p.accent}" opacity="0.25" filter="url(#glow)"/>
  <rect x="80" y="192" width="24" height="32" rx="10" fill="#1f2937" transform="rotate(24 92 208)"/>
  <rect x="152" y="192" width="24" height="32" rx="10" fill="#1f2937" transform="rotate(-24 164 208)"/>
  <rect x="85" y="198" width="14" height="20" rx="6" fill="none" stroke="${p.accent}" stroke-width="3" transform="rotate(24 92 208)"/>
  <rect x="157" y="198" width="14" height="20" rx="6" fill="none" stroke="${p.accent}" stroke-width="3" transform="rotate(-24 164 208)"/>
  <circle cx="92" cy="208" r="9" fill="${p.accent}" opacity="0.35" filter="url(#glow)"/>
  <circle cx="164" cy="208" r="9" fill="${p.accent}" opacity="0.35" filter="url(#glow)"/>`);
}

function orviDroid() {
  const p = {
    bg: '#09151a', bgLight: '#173842', bgDeep: '#040a0d', accent: '#22d3ee',
  };
  return svg(backdrop(p), `
  <defs>
    <radialGradient id="shell" cx="0.38" cy="0.3" r="0.8">
      <stop offset="0" stop-color="#ffffff"/>
      <stop offset="0.55" stop-color="#dbe4ec"/>
      <stop offset="1" stop-color="#8a9aab"/>
    </radialGradient>
    <linearGradient id="plate" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#1b2b36"/>
      <stop offset="1" stop-color="#070d12"/>
    </linearGradient>
    <linearGradient id="armour" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#f1f5f9"/>
      <stop offset="1" stop-color="#7f8fa3"/>
    </linearGradient>
    <linearGradient id="joint" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#334155"/>
      <stop offset="0.5" stop-color="#64748b"/>
      <stop offset="1" stop-color="#1e293b"/>
    </linearGradient>
    <linearGradient id="droidRim" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0.7" stop-color="${p.accent}" stop-opacity="0"/>
      <stop offset="1" stop-color="${p.accent}" stop-opacity="0.3"/>
    </linearGradient>
  </defs>
  <path d="M28 256 C30 222 60 200 100 194 L156 194 C196 200 226 222 228 256 Z" fill="url(#armour)"/>
  <path d="M100 194 L156 194 L150 226 C140 232 116 232 106 226 Z" fill="#1e293b"/>
  <path d="M60 224 C76 210 92 204 104 204 M196 224 C180 210 164 204 152 204" fill="none" stroke="#64748b" stroke-width="2" stroke-linecap="round"/>
  <circle cx="128" cy="214" r="6" fill="${p.accent}"/>
  <circle cx="128" cy="214" r="12" fill="${p.accent}" opacity="0.5" filter="url(#glow)"/>
  <path d="M46 236 L70 236" stroke="${p.accent}" stroke-width="3" stroke-linecap="round" stroke-opacity="0.8"/>
  <rect x="112" y="152" width="32" height="46" rx="6" fill="url(#joint)"/>
  <path d="M112 164 H144 M112 176 H144 M112 188 H144" stroke="#0f172a" stroke-width="2.5"/>
  <rect x="74" y="94" width="16" height="34" rx="8" fill="#94a3b8"/>
  <rect x="166" y="94" width="16" height="34" rx="8" fill="#94a3b8"/>
  <circle cx="78" cy="111" r="9" fill="#1e293b" stroke="${p.accent}" stroke-width="3"/>
  <circle cx="178" cy="111" r="9" fill="#1e293b" stroke="${p.accent}" stroke-width="3"/>
  <circle cx="178" cy="111" r="12" fill="${p.accent}" opacity="0.35" filter="url(#glow)"/>
  <path d="M128 44 L128 32" stroke="#94a3b8" stroke-width="4" stroke-linecap="round"/>
  <circle cx="128" cy="30" r="4.5" fill="${p.accent}"/>
  <circle cx="128" cy="30" r="9" fill="${p.accent}" opacity="0.5" filter="url(#glow)"/>
  <path d="M84 96 C84 62 104 42 128 42 C152 42 172 62 172 96 L172 124 C172 150 154 166 128 166 C102 166 84 150 84 124 Z" fill="url(#shell)"/>
  <path d="M84 96 C84 62 104 42 128 42 C152 42 172 62 172 96 L172 124 C172 150 154 166 128 166 C102 166 84 150 84 124 Z" fill="url(#droidRim)"/>
  <path d="M96 62 C106 50 118 46 128 46" fill="none" stroke="#ffffff" stroke-width="4" stroke-linecap="round" opacity="0.9"/>
  <path d="M92 98 C92 86 100 82 110 82 L146 82 C156 82 164 86 164 98 L164 122 C164 136 150 144 128 144 C106 144 92 136 92 122 Z" fill="url(#plate)"/>
  <path d="M98 90 C106 86 118 86 126 86" fill="none" stroke="#ffffff" stroke-width="2" stroke-opacity="0.25" stroke-linecap="round"/>
  <rect x="100" y="104" width="56" height="8" rx="4" fill="${p.accent}" opacity="0.6" filter="url(#glow)"/>
  <rect x="100" y="105" width="56" height="6" rx="3" fill="${p.accent}"/>
  <rect x="104" y="106.5" width="48" height="3" rx="1.5" fill="#e0fdff"/>
  <path d="M116 128 Q128 134 140 128" fill="none" stroke="${p.accent}" stroke-width="2.5" stroke-linecap="round" opacity="0.75"/>
  <path d="M128 148 L128 160 M118 150 L118 158 M138 150 L138 158" stroke="#94a3b8" stroke-width="2" stroke-linecap="round"/>
  <text x="172" y="232" font-family="DejaVu Sans Mono, monospace" font-size="11" font-weight="bold" fill="#334155">O-01</text>`);
}

const kPortraits = [
  ['aria', aria],
  ['nova', nova],
  ['leo', leo],
  ['kai', kai],
  ['orvi_droid', orviDroid],
];

// ---------------------------------------------------------------------------
// Rendering.

async function shoot(page, quality) {
  return page.screenshot({
    type: 'jpeg',
    quality,
    clip: { x: 0, y: 0, width: kSize, height: kSize },
  });
}

// JPEG size grows with quality, so a binary search finds the band; among the
// qualities inside it the one nearest the target wins.
async function renderBanded(page) {
  let lo = 1;
  let hi = 100;
  const tried = new Map();
  const sizeAt = async (q) => {
    if (!tried.has(q)) tried.set(q, await shoot(page, q));
    return tried.get(q).length;
  };
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if ((await sizeAt(mid)) <= kMaxBytes) lo = mid; else hi = mid - 1;
  }
  for (let q = lo; q >= Math.max(1, lo - 6); q -= 1) await sizeAt(q);
  let best = null;
  for (const [q, buf] of tried) {
    if (buf.length < kMinBytes || buf.length > kMaxBytes) continue;
    if (!best || Math.abs(buf.length - kTargetBytes) < Math.abs(best.buf.length - kTargetBytes)) {
      best = { q, buf };
    }
  }
  return { best, maxQuality: lo, sizeAtMax: await sizeAt(lo) };
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  let failed = false;
  try {
    const context = await browser.newContext({
      viewport: { width: kSize, height: kSize },
      deviceScaleFactor: 1,
      offline: true,
    });
    const page = await context.newPage();
    for (const [id, draw] of kPortraits) {
      await page.setContent(
        `<!doctype html><html><body style="margin:0;background:#000">${draw()}</body></html>`,
        { waitUntil: 'load' },
      );
      const { best, maxQuality, sizeAtMax } = await renderBanded(page);
      if (!best) {
        console.error(`${id}: no quality gives ${kMinBytes}..${kMaxBytes} bytes `
          + `(quality ${maxQuality} gives ${sizeAtMax})`);
        failed = true;
        continue;
      }
      const file = path.join(outDir, `${id}.jpg`);
      await writeFile(file, best.buf);
      console.log(`${id}.jpg  ${kSize}x${kSize}  quality ${best.q}  ${best.buf.length} bytes`);
    }
  } finally {
    await browser.close();
  }
  if (failed) process.exitCode = 1;
}

await main();
