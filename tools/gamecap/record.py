#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Records frame triplets from games packaged in Debian, headless and repeatable.

Each title runs under its own Xvfb with Mesa's software renderer and the virtual-clock shim
(vclock.c): game time advances by exactly 1/60 s per presented frame, and scripted input arrives
at fixed frames, so a session gives the same frames on every run however slowly it renders.
Frames are grabbed in runs of three consecutive frames (k, k + 1, k + 2): frames k and k + 2 are
a pair of a game running at 30 fps and k + 1 is the true frame halfway between them. Every frame
is brought to 960 x 540 (centre crop to 16:9, INTER_AREA), the program's upscaled-frame size.

  record.py all   [--out DIR]                 every title and session (skips finished ones)
  record.py one   TITLE SESSION [--out DIR]
  record.py check TITLE                       records one short session twice, compares bytes
  record.py list                              titles, kinds, packages and versions
"""

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xrun  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORK = os.path.join(ROOT, "tools", "models", "work")
OUT = os.path.join(WORK, "games")
FPS = 60


def _turns(rng, start, end, keys, gap=(20, 70), hold=(4, 30)):
    """Random key presses between frames start and end (held for a few frames)."""
    lines, k = [], start
    while k < end:
        k += rng.randint(*gap)
        key = rng.choice(keys)
        lines += ["%d down %s" % (k, key), "%d up %s" % (k + rng.randint(*hold), key)]
    return lines


def _mouse_path(rng, start, end, w, h, step=6):
    """A smooth random mouse path (one motion event every `step` frames)."""
    lines, x, y, vx, vy = [], w // 2, int(h * 0.8), 0.0, 0.0
    for k in range(start, end, step):
        vx = max(-40, min(40, vx + rng.uniform(-15, 15)))
        vy = max(-25, min(25, vy + rng.uniform(-10, 10)))
        x = max(20, min(w - 20, int(x + vx)))
        y = max(int(h * 0.3), min(h - 20, int(y + vy)))
        lines.append("%d move %d %d" % (k, x, y))
    return lines


def _lean_back(rng, moved, d, reach):
    """Directions (-1, 0 or +1 per axis) of the next move of a view by d, which leans back towards
    the start the further the view has gone (moved: how far it went per axis, updated here), so a
    view that wanders stays on the map. Each axis stays still 30 % of the time."""
    signs = []
    for axis in range(len(moved)):
        r = rng.random()
        if r < 0.3:
            signs.append(0)
            continue
        back = 0.5 + min(0.45, abs(moved[axis]) / reach)
        sign = 1 if (r < 0.3 + 0.7 * back) == (moved[axis] < 0) else -1
        moved[axis] += sign * d
        signs.append(sign)
    return signs


def _arrow_scroll(rng, k, moved, d, reach):
    """Arrow keys held from frame k for d frames: a scroll that leans back towards the start
    (moved: frames scrolled right and down so far, updated here; see _lean_back)."""
    signs = _lean_back(rng, moved, d, reach)
    keys = [pair[s > 0] for s, pair in zip(signs, (("Left", "Right"), ("Up", "Down"))) if s]
    return ["%d down %s" % (k, key) for key in keys] + ["%d up %s" % (k + d, key) for key in keys]


def _hover(rng, k, x, y, box, n, step=4):
    """n mouse moves from (x, y), one every `step` frames from frame k, each a random step within
    box (x0, y0, x1, y1). Returns the lines, the next frame and the last position."""
    x0, y0, x1, y1 = box
    lines = []
    for _ in range(n):
        x = max(x0, min(x1, x + rng.randint(-60, 60)))
        y = max(y0, min(y1, y + rng.randint(-40, 40)))
        lines.append("%d move %d %d" % (k, x, y))
        k += step
    return lines, k, x, y


def chromium_bsu(rng, length, session=0):
    # Menu "new game" is selected: Return starts it; the ship follows the mouse, button 1 fires.
    lines = ["30 key Return", "60 press 1"] + _mouse_path(rng, 62, length, 1024, 768)
    return dict(cmd=["/usr/games/chromium-bsu", "-w", "-na", "-v", "3"], screen="1024x768",
                inputs=lines, first=150)


def armagetronad(rng, length, session=0):
    # Language (Return), main menu "Game", "Local Game", "Start Game"; then the light cycle turns
    # left and right at random.
    lines = ["15 key Return", "45 key Return", "75 key Return", "105 key Return"]
    lines += [l.replace(" down ", " key ") for l in _turns(rng, 200, length, ["Left", "Right"], hold=(1, 1))
              if " down " in l]
    # SDL 1.2's audio thread can deadlock the game when sound restarts: no audio device at all.
    return dict(cmd=["/usr/games/armagetronad"], screen="1280x720", inputs=lines, first=60,
                env={"SDL_AUDIODRIVER": "none"})


def etr(rng, length, session=0):
    # Player selection (Enter), main menu (first entry), race selection (Enter), then steer.
    lines = ["30 key Return", "90 key Return", "150 key Return", "210 key Return", "270 key Return"]
    lines += _turns(rng, 330, length, ["Left", "Right"], gap=(15, 45), hold=(5, 25))
    return dict(cmd=["/usr/games/etr"], screen="1280x720", inputs=lines, first=40)


SUPERTUX_LEVELS = ["icy_valley", "welcome_antarctica", "crystal_mine", "frosted_fields"]


def supertux(rng, length, session=0):
    # A level of the first world started directly (no menus): run right, jump now and then,
    # turn back briefly. The game polls its controls once per frame, so every key is held for
    # a few frames (a press and release within one frame is never seen).
    level = SUPERTUX_LEVELS[session % len(SUPERTUX_LEVELS)]
    lines, k = [], 20
    while k < length:
        if rng.random() < 0.15:
            d = rng.randint(8, 30)
            lines += ["%d down Left" % k, "%d up Left" % (k + d)]
            k += d + 2
        run = rng.randint(40, 160)
        lines.append("%d down Right" % k)
        j = k + rng.randint(5, 40)
        while j < k + run:
            lines += ["%d down space" % j, "%d up space" % (j + rng.randint(5, 25))]
            j += rng.randint(30, 70)
        lines.append("%d up Right" % (k + run))
        k += run + rng.randint(2, 20)
    return dict(cmd=["/usr/games/supertux2", "-w", "-g", "1280x720", "--renderer", "opengl",
                     "--disable-sound", "--disable-music",
                     "/usr/share/games/supertux2/levels/world1/%s.stl" % level],
                screen="1280x720", inputs=lines, first=60)


# One two-player map per session: (scenario, side 1's faction and leader, side 2's). Factions and
# leaders are named: a random choice would differ from run to run.
WESNOTH_GAMES = [
    ("multiplayer_Hamlets", "Rebels", "Elvish Captain", "Northerners", "Orcish Warrior"),
    ("multiplayer_Sullas_Ruins", "Loyalists", "Lieutenant", "Undead", "Dark Sorcerer"),
    ("multiplayer_Den_of_Onis", "Knalgan Alliance", "Dwarvish Steelclad", "Drakes", "Drake Flare"),
    ("multiplayer_Fallenstar_Lake", "Undead", "Dark Sorcerer", "Rebels", "Elvish Captain"),
]
# Map area of the 1280 x 720 window (the side panel starts at x = 1100, the top bar is 25 high).
WESNOTH_MAP = (20, 40, 1080, 700)
# Dialogs opened from the keyboard (status table, unit list, recruit) and closed with Escape.
WESNOTH_DIALOGS = [("Alt_L", "s"), ("Alt_L", "u"), ("Control_L", "r")]


def wesnoth(rng, length, session=0):
    # A local game against the AI on side 2, started from the command line; it stays side 1's
    # first turn. The view starts on side 1's leader (the map's centre): select it, then scroll
    # the map with held arrow keys, move the mouse over it (hex highlight, the side panel shows
    # what is under the cursor), select units and move them, open and close the context menu,
    # the game menu and dialogs. The map moves under the top bar, the side panel and the minimap.
    scenario, faction1, leader1, faction2, leader2 = WESNOTH_GAMES[session % len(WESNOTH_GAMES)]
    x0, y0, x1, y1 = WESNOTH_MAP
    lines = ["20 move %d %d" % ((x0 + x1) // 2, (y0 + y1) // 2), "24 click 1"]
    k, x, y, moved = 40, (x0 + x1) // 2, (y0 + y1) // 2, [0, 0]
    while k < length:
        action = rng.choices(["scroll", "hover", "select", "dialog", "context", "menu"],
                             [35, 20, 20, 10, 8, 7])[0]
        if action == "scroll":
            d = rng.randint(10, 40)
            lines += _arrow_scroll(rng, k, moved, d, 300.0)
            k += d
        elif action == "hover":
            hover, k, x, y = _hover(rng, k, x, y, WESNOTH_MAP, rng.randint(8, 22))
            lines += hover
        elif action == "select":
            x, y = rng.randint(x0, x1), rng.randint(y0, y1)
            lines += ["%d move %d %d" % (k, x, y), "%d click 1" % (k + 2)]
            k += rng.randint(20, 50)
            if rng.random() < 0.5:  # a second click: moves a selected unit there when it can go
                x = max(x0, min(x1, x + rng.randint(-150, 150)))
                y = max(y0, min(y1, y + rng.randint(-100, 100)))
                lines += ["%d move %d %d" % (k, x, y), "%d click 1" % (k + 2)]
                k += rng.randint(30, 70)
        elif action == "dialog":
            mod, key = rng.choice(WESNOTH_DIALOGS)
            lines += ["%d down %s" % (k, mod), "%d key %s" % (k + 1, key), "%d up %s" % (k + 2, mod)]
            k += rng.randint(40, 90)
            lines.append("%d key Escape" % k)
        elif action == "context":
            x, y = rng.randint(x0, x1), rng.randint(y0, y1)
            lines += ["%d move %d %d" % (k, x, y), "%d click 3" % (k + 2)]
            k += rng.randint(30, 60)
            lines.append("%d key Escape" % k)
        else:
            lines += ["%d move 50 11" % k, "%d click 1" % (k + 2)]
            k += rng.randint(30, 60)
            lines.append("%d key Escape" % k)
        k += rng.randint(5, 30)
    # No fog of war: the whole map in its colours. setarch -R: without address randomisation the game draws the same frames every run (some
    # of its drawing order follows addresses). The loader behind its loading screens runs on a
    # std::thread: inline, the game starts at the same frame every run.
    cmd = ["setarch", "x86_64", "-R", "/usr/games/wesnoth-1.16", "--nosound", "--nomusic",
           "--resolution", "1280x720", "-w", "--rng-seed", str(session), "-m", "--scenario", scenario,
           "--controller", "1:human", "--controller", "2:ai", "--side", "1:" + faction1,
           "--side", "2:" + faction2, "--parm", "1:type:" + leader1, "--parm", "2:type:" + leader2,
           "--parm", "1:fog:no", "--parm", "2:fog:no"]
    # Idle animations (a unit that fidgets now and then) start at random times from a generator
    # that no option seeds: off. Standing animations play on (they follow the clock).
    return dict(cmd=cmd, screen="1280x720", inputs=lines, first=30,
                env={"VCLOCK_INLINE_THREADS": "libstdc++"},
                home_files={".config/wesnoth-1.16/preferences": "idle_anim=no\n"})


# Simutrans (pak64), 1280 x 720: one new map per session, set up in the new-game dialog (map
# number, town size, start year). Screen positions of the dialogs' fields and buttons.
SIMUTRANS_NEW_GAME = (534, 469)     # "New Game" on the welcome banner
SIMUTRANS_MAP_NUMBER = (640, 246)   # fields of the new-game dialog
SIMUTRANS_CITIZENS = (700, 348)
SIMUTRANS_YEAR = (693, 424)
SIMUTRANS_START = (617, 524)
SIMUTRANS_YEARS = [1930, 1955, 1980, 2005]
# Display options (Shift+q, "Helligk.", tab "Map"): the day and night cycle is switched off, so
# that no session spends half its frames in the dark.
SIMUTRANS_DISPLAY = [(512, 435), (341, 176), (311, 248)]
# Dialogs opened from the keyboard (minimap, finances, players, line overview, town, factory,
# attraction, goods, vehicle and message lists); capitals are typed with Shift.
SIMUTRANS_DIALOGS = ["m", "f", "k", "w", "T", "F", "A", "G", "V", "B"]
# Toolbar icons that open a tool palette (slopes, rail, monorail, tram, road, ship, air).
SIMUTRANS_PALETTES = [112, 144, 176, 208, 240, 272, 304]
SIMUTRANS_MAP = (20, 45, 1260, 680)  # the map area below the toolbar, above the status bar


def _key(k, name):
    """Input lines that type one character or key name at frame k (capitals with Shift held)."""
    if len(name) == 1 and name.isupper():
        return ["%d down Shift_L" % k, "%d key %s" % (k + 1, name.lower()), "%d up Shift_L" % (k + 2)]
    return ["%d key %s" % (k, name)]


def _enter(k, pos, text):
    """Input lines that replace the text of the input field at pos by text, from frame k."""
    lines = ["%d move %d %d" % (k, pos[0], pos[1]), "%d click 1" % (k + 4), "%d key End" % (k + 8)]
    lines += ["%d key BackSpace" % (k + 10 + 2 * i) for i in range(10)]
    lines += ["%d key %s" % (k + 32 + 2 * i, c) for i, c in enumerate(text)]
    return lines + ["%d key Return" % (k + 34 + 2 * len(text))]


def simutrans(rng, length, session=0):
    # A new map per session (its number, the towns' median size and the start year from the
    # session's seed), the day and night cycle off; then the view is dragged over the map with the
    # right button (the map follows the mouse pixel for pixel, slowly or briskly, leaning back
    # towards the start), the mouse hovers (the tile cursor follows it), tiles are queried (an
    # info window opens by the click), dialogs and tool palettes open and stay open over the
    # moving map until Escape closes the top one or Backspace all, and the view zooms now and
    # then. Input during the map's generation would reach the game's dialogs late: none then.
    lines = ["240 move %d %d" % SIMUTRANS_NEW_GAME, "250 click 1"]
    lines += _enter(280, SIMUTRANS_MAP_NUMBER, str(rng.randint(1, 99999)))
    lines += _enter(340, SIMUTRANS_CITIZENS, str(rng.choice([1600, 2500, 4000])))
    lines += _enter(400, SIMUTRANS_YEAR, str(SIMUTRANS_YEARS[session % len(SIMUTRANS_YEARS)]))
    lines += ["460 move %d %d" % SIMUTRANS_START, "470 click 1"]
    k = PLAY = 900
    lines += _key(k, "Q")
    for i, pos in enumerate(SIMUTRANS_DISPLAY):
        lines += ["%d move %d %d" % ((k + 20 + 20 * i,) + pos), "%d click 1" % (k + 28 + 20 * i)]
    lines.append("%d key BackSpace" % (k + 90))
    k += 110
    x0, y0, x1, y1 = SIMUTRANS_MAP
    x, y, moved, zoom, windows = (x0 + x1) // 2, (y0 + y1) // 2, [0, 0], 0, 0
    while k < length:
        action = rng.choices(["drag", "hover", "query", "dialog", "palette", "close", "zoom"],
                             [55, 15, 10, 10, 5, 10, 3])[0]
        if windows > 4:
            action = "close"
        if action == "drag":
            n = rng.randint(15, 60)
            # Pixels a frame per axis; the drag moves the view by speed * n (d = 0: moved is
            # counted here, in pixels).
            speed = [rng.randint(1, 6) * s for s in _lean_back(rng, moved, 0, 900.0)]
            for axis in range(2):
                moved[axis] += speed[axis] * n
            # A start from which the whole drag stays on the map.
            x = rng.randint(max(x0, x0 - speed[0] * n), min(x1, x1 - speed[0] * n))
            y = rng.randint(max(y0, y0 - speed[1] * n), min(y1, y1 - speed[1] * n))
            lines += ["%d move %d %d" % (k, x, y), "%d press 3" % (k + 1)]
            for i in range(1, n + 1):
                lines.append("%d move %d %d" % (k + 1 + i, x + speed[0] * i, y + speed[1] * i))
            x, y = x + speed[0] * n, y + speed[1] * n
            lines.append("%d release 3" % (k + n + 2))
            k += n + 2
        elif action == "hover":
            hover, k, x, y = _hover(rng, k, x, y, SIMUTRANS_MAP, rng.randint(6, 20), rng.randint(2, 5))
            lines += hover
        elif action == "query":
            x, y = rng.randint(x0, x1), rng.randint(y0, y1)
            lines += ["%d move %d %d" % (k, x, y), "%d click 1" % (k + 3)]
            windows += 1
        elif action == "dialog":
            lines += _key(k, rng.choice(SIMUTRANS_DIALOGS))
            windows += 1
        elif action == "palette":
            x, y = rng.choice(SIMUTRANS_PALETTES), 15
            lines += ["%d move %d %d" % (k, x - 40, y), "%d move %d %d" % (k + 20, x, y),
                      "%d click 1" % (k + 40)]
            k += 40
            windows += 1
        elif action == "close":
            every = windows > 2 and rng.random() < 0.4
            lines.append("%d key %s" % (k, "BackSpace" if every else "Escape"))
            windows = 0 if every else max(0, windows - 1)
        else:  # one step in or out from the start's zoom, then back
            step = -zoom if zoom else rng.choice([-1, 1])
            zoom += step
            lines.append("%d key %s" % (k, "Prior" if step > 0 else "Next"))
        k += rng.randint(3, 20)
    # threads = 1: the game's world and display work on its main thread only. 60 frames a second
    # of game time: every presented frame is one of the game's frames.
    return dict(cmd=["/usr/games/simutrans", "-lang", "en", "-nosound", "-nomidi", "-screensize",
                     "1280x720", "-objects", "pak/"],
                screen="1280x720", inputs=lines, first=PLAY - 180,
                home_files={".simutrans/simuconf.tab": "frames_per_second = 60\nthreads = 1\n"})


# One level per session, each from another of Pingus's worlds (their landscapes differ).
PINGUS_LEVELS = ["forest/forest1-grumbel", "desert/desert2", "crystal/crystal1",
                 "halloween/halloween1-grumbel", "hellmouth/hellmouth01-grumbel", "jungle/foliage3",
                 "alien/aliens1-phil", "easter/easter1-grumbel", "xmas2011/xmas01-grumbel",
                 "tutorial/snow10-grumbel", "volcano/volcano2-grumbel", "mysteryisland/cave1-marcotte"]
PINGUS_PLAY = (916, 532)      # "Play" on the level's start board (1280 x 720)
PINGUS_ACTIONS = (30, 113, 38)  # the action buttons down the left edge: x, first y, spacing (10)
PINGUS_MINIMAP = (8, 620, 176, 712)
PINGUS_LEVEL = (80, 40, 1150, 600)  # the level between the panels


def pingus(rng, length, session=0):
    # A level started from the command line; "Play" on its start board, then the view scrolls
    # with held arrow keys (the game polls them every frame; leaning back towards the start), the
    # mouse hovers over the level (the pingu under it is marked), actions are chosen on the panel
    # and given to whatever pingu is under a click, and the minimap is clicked to jump the view.
    # The level's counters, the action panel and the minimap stay over the moving level.
    level = PINGUS_LEVELS[session % len(PINGUS_LEVELS)]
    lines = ["100 move %d %d" % PINGUS_PLAY, "110 click 1"]
    k, x, y, moved = 200, 640, 320, [0, 0]
    x0, y0, x1, y1 = PINGUS_LEVEL
    while k < length:
        action = rng.choices(["scroll", "hover", "act", "minimap"], [60, 15, 20, 5])[0]
        if action == "scroll":
            d = rng.randint(10, 50)
            lines += _arrow_scroll(rng, k, moved, d, 200.0)
            k += d
        elif action == "hover":
            hover, k, x, y = _hover(rng, k, x, y, PINGUS_LEVEL, rng.randint(6, 20), rng.randint(2, 5))
            lines += hover
        elif action == "act":
            bx, by0, dy = PINGUS_ACTIONS
            lines += ["%d move %d %d" % (k, bx, by0 + dy * rng.randrange(10)), "%d click 1" % (k + 3)]
            x, y = rng.randint(x0, x1), rng.randint(y0, y1)
            lines += ["%d move %d %d" % (k + 12, x, y), "%d click 1" % (k + 16)]
            k += 16
        else:
            mx0, my0, mx1, my1 = PINGUS_MINIMAP
            lines += ["%d move %d %d" % (k, rng.randint(mx0, mx1), rng.randint(my0, my1)),
                      "%d click 1" % (k + 3)]
            moved = [0, 0]
            k += 3
        k += rng.randint(3, 15)
    # The OpenGL renderer: the default one presents through SDL 1.2 calls the shim does not
    # see. No scrolling at the screen's edges: the view moves only when the input says so.
    return dict(cmd=["/usr/games/pingus", "-w", "-g", "1280x720", "-s", "-m", "-r", "opengl", "--fps",
                     "60", "--no-auto-scrolling",
                     "/usr/share/games/pingus/data/levels/%s.pingus" % level],
                screen="1280x720", inputs=lines, first=0)


# title -> (kind, Debian package, session builder, role). Held-out titles are never trained on.
TITLES = {
    "chromium-bsu": ("2D vertical scroller shooter", "chromium-bsu", chromium_bsu, "train"),
    "etr": ("3D racing (downhill)", "extremetuxracer", etr, "train"),
    "armagetronad": ("3D racing (light cycles), menus with text", "armagetronad", armagetronad, "val"),
    "supertux": ("2D platformer, side scrolling", "supertux", supertux, "val"),
    "wesnoth": ("turn-based strategy, GUI panels over a scrolling map", "wesnoth-1.16-core", wesnoth, "val"),
    "simutrans": ("transport and city simulation, GUI windows over a dragged isometric map",
                  "simutrans", simutrans, "train"),
    "pingus": ("2D puzzle platformer, action panel, counters and minimap over a scrolling level",
               "pingus", pingus, "train"),
}
# Sessions (input seeds) per title by role: training titles give more. Session n of a title
# always has the same seed, so raising a count only adds sessions.
SESSIONS = {"train": 12, "val": 4}
TRIPLETS = 60         # triplets per session
STEP = 15             # frames between triplets


def sessions(title):
    """Number of sessions recorded of a title."""
    return SESSIONS[TITLES[title][3]]


def package_version(pkg):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                          text=True).stdout.strip() or "not installed"


def to_frame(img):
    """Centre crop to 16:9, then INTER_AREA to 960 x 540."""
    h, w = img.shape[:2]
    ch = min(h, w * 9 // 16)
    cw = ch * 16 // 9
    y0, x0 = (h - ch) // 2, (w - cw) // 2
    img = img[y0:y0 + ch, x0:x0 + cw]
    return cv2.resize(img, (960, 540), interpolation=cv2.INTER_AREA)


def record(title, session, out_root, triplets=TRIPLETS, step=STEP, timeout=900):
    """Records one session into out_root/title/sSESSION/ as tNNN_{0,1,2}.png. Returns the list of
    written files (empty when the game did not get that far)."""
    _, _, builder, _ = TITLES[title]
    rng = random.Random("%s/%d" % (title, session))
    first_hint = builder(rng, 0, session)["first"]
    length = first_hint + 300 + triplets * step + 10
    rng = random.Random("%s/%d" % (title, session))
    spec = builder(rng, length, session)
    first = spec["first"] + 300 + session * 7  # past the menus
    dest = os.path.join(out_root, title, "s%d" % session)
    raw = tempfile.mkdtemp(prefix="gamecap-raw-")
    try:
        shim = xrun.build_shim(WORK)
        rc = xrun.run(spec["cmd"], shim, raw, first, triplets, step=step, run_len=3, fps=FPS,
                      inputs=spec["inputs"], screen=spec["screen"], timeout=timeout,
                      log=os.path.join(raw, "log.txt"), extra_env=spec.get("env"),
                      home_files=spec.get("home_files"))
        os.makedirs(dest, exist_ok=True)
        written = []
        for i in range(triplets):
            for j in range(3):
                k = first + i * step + j
                src = os.path.join(raw, "frame_%06d.ppm" % k)
                img = cv2.imread(src, cv2.IMREAD_COLOR) if os.path.exists(src) else None
                if img is None:
                    continue
                p = os.path.join(dest, "t%03d_%d.png" % (i, j))
                cv2.imwrite(p, to_frame(img))
                written.append(p)
        if rc != 0:
            print("[record] %s session %d: game ended with status %d" % (title, session, rc),
                  file=sys.stderr)
        return written
    finally:
        shutil.rmtree(raw, ignore_errors=True)


def digest(files):
    h = hashlib.sha256()
    for p in sorted(files):
        with open(p, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cmd", choices=["all", "one", "check", "list"])
    ap.add_argument("title", nargs="?")
    ap.add_argument("session", nargs="?", type=int, default=0)
    ap.add_argument("--out", default=OUT)
    a = ap.parse_args()
    if a.cmd == "list":
        for t, (kind, pkg, _, role) in TITLES.items():
            print("%-14s %-44s %-16s %-22s %s" % (t, kind, pkg, package_version(pkg), role))
    elif a.cmd == "one":
        print(len(record(a.title, a.session, a.out)), "frames")
    elif a.cmd == "all":
        for t in TITLES:
            for s in range(sessions(t)):
                dest = os.path.join(a.out, t, "s%d" % s)
                if os.path.exists(os.path.join(dest, "t%03d_2.png" % (TRIPLETS - 1))):
                    continue
                n = len(record(t, s, a.out))
                print("[record] %s session %d: %d frames" % (t, s, n), flush=True)
    else:
        runs = []
        for r in range(2):
            d = tempfile.mkdtemp(prefix="gamecap-check-")
            files = record(a.title, 0, d, triplets=4, step=STEP)
            runs.append((len(files), digest([os.path.relpath(p, d) for p in files] and files)))
            shutil.rmtree(d, ignore_errors=True)
        same = runs[0] == runs[1] and runs[0][0] > 0
        print("[check] %s: %d and %d frames, sha256 %s / %s: %s" % (
            a.title, runs[0][0], runs[1][0], runs[0][1][:16], runs[1][1][:16],
            "identical" if same else "DIFFERENT"))
        sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
