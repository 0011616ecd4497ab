// SPDX-License-Identifier: GPL-3.0-or-later
/* Virtual clock and frame grabber for recording games headless.
 *
 * Loaded with LD_PRELOAD into a game running under Xvfb with Mesa's software renderer. Every
 * clock the game's main thread reads (clock_gettime, gettimeofday, time, clock, SDL_GetTicks(64),
 * SDL_GetPerformanceCounter) shows game time n / fps, where n is the number of frames presented so
 * far (glXSwapBuffers, SDL_GL_SwapWindow, SDL_GL_SwapBuffers, SDL_RenderPresent). Sleeps of the
 * main thread return at once, and SDL timers run on the main thread at game time. So frame k
 * always shows game time k / fps however slowly the software renderer draws it, and a session is
 * repeatable: the same build, options and input give the same frames.
 *
 * At each present the back buffer of the chosen frames is read (glReadPixels, or
 * SDL_RenderReadPixels for SDL2's 2D renderer) and written as a binary PPM; scripted input is
 * injected through XTest at the present of the frame it names.
 *
 * Environment (all optional but VCLOCK_OUT for grabbing):
 *   VCLOCK_FPS     frames per second of game time (integer, default 30)
 *   VCLOCK_OUT     directory for the grabbed frames (frame_NNNNNN.ppm)
 *   VCLOCK_FIRST   first frame to grab (default 0)
 *   VCLOCK_COUNT   number of frames to grab (default 0: none)
 *   VCLOCK_STEP    grab a run of frames every STEP frames from FIRST (default 1)
 *   VCLOCK_RUN     frames in each run (default 1; 3 gives triplets k, k + 1, k + 2)
 *   VCLOCK_EXIT    when set, end the process right after the last grabbed frame
 *   VCLOCK_INPUT   input script: lines "FRAME key|down|up KEYSYM", "FRAME move X Y",
 *                  "FRAME click|press|release BUTTON"; '#' starts a comment
 *   VCLOCK_MAXFRAMES  end the process at this presented frame (safety net, default none)
 *   VCLOCK_INLINE_THREADS  LIB: run the threads that library starts inline (see pthread_create)
 */
#define _GNU_SOURCE
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define NSEC 1000000000LL
#define REALTIME_BASE (1700000000LL * NSEC) /* fixed wall clock at frame 0 */
#define MONOTONIC_BASE (1000LL * NSEC)      /* fixed monotonic clock at frame 0 */
#define MAX_EVENTS 4096

typedef struct {
  long frame;
  char kind[8];
  int a, b;
  char name[64];
} Event;

static long fps = 30;
static long presented;
static const char* out_dir;
static long grab_first, grab_count, grab_step = 1, grab_run = 1, max_frames = -1;
static int exit_after;
static Event events[MAX_EVENTS];
static int n_events, next_event;
static Display* input_display;
static int initialised;

static int (*real_clock_gettime)(clockid_t, struct timespec*);
static long long real_start_ns; /* real monotonic time at start (clocks of other threads) */

static void init(void) {
  if (initialised) return;
  initialised = 1;
  real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
  struct timespec start;
  real_clock_gettime(CLOCK_MONOTONIC, &start);
  real_start_ns = start.tv_sec * NSEC + start.tv_nsec;
  const char* s;
  if ((s = getenv("VCLOCK_FPS")) && atol(s) > 0) fps = atol(s);
  out_dir = getenv("VCLOCK_OUT");
  if ((s = getenv("VCLOCK_FIRST"))) grab_first = atol(s);
  if ((s = getenv("VCLOCK_COUNT"))) grab_count = atol(s);
  if ((s = getenv("VCLOCK_STEP")) && atol(s) > 0) grab_step = atol(s);
  if ((s = getenv("VCLOCK_RUN")) && atol(s) > 0) grab_run = atol(s);
  if ((s = getenv("VCLOCK_MAXFRAMES"))) max_frames = atol(s);
  exit_after = getenv("VCLOCK_EXIT") != NULL;
  if ((s = getenv("VCLOCK_INPUT"))) {
    FILE* f = fopen(s, "r");
    if (!f) {
      fprintf(stderr, "[vclock] cannot open input script %s\n", s);
      _exit(3);
    }
    char line[256];
    while (fgets(line, sizeof line, f) && n_events < MAX_EVENTS) {
      char* hash = strchr(line, '#');
      if (hash) *hash = 0;
      Event e = {0};
      char arg1[64] = "", arg2[64] = "";
      int n = sscanf(line, "%ld %7s %63s %63s", &e.frame, e.kind, arg1, arg2);
      if (n < 3) continue;
      snprintf(e.name, sizeof e.name, "%s", arg1);
      e.a = atoi(arg1);
      e.b = atoi(arg2);
      events[n_events++] = e;
    }
    fclose(f);
  }
}

static int on_main_thread(void) { return syscall(SYS_gettid) == getpid(); }

/* Game time of the main thread's clock reads. A game that waits for its next tick without
 * presenting (reading the clock in a loop) would wait for ever on a clock that only moves at a
 * present, so after STALL_READS reads within one frame the clock creeps on by 1 ms per read, up
 * to the next frame's time; the creep is undone at the present, so frame k shows exactly k / fps.
 * A game that waits longer than that without presenting (a loading screen that animates every
 * 100 ms) gets one more frame's time every further STALL_READS reads, and what went past the next
 * frame stays in `stalled_ns` (the clock never goes back): at present k it shows k / fps +
 * stalled_ns. Whole frames, not 1 ms steps: the number of clock reads in a frame is not quite
 * repeatable (the GL driver and SDL read the clock too, a few times more or less from run to
 * run), but a wait that ends after so many frames' time does. A stalled game also gets its due
 * SDL timers. */
#define STALL_READS 200
static long reads_since_present;
static long long creep_ns, stalled_ns;
static void fire_timers(void);

static long long frame_ns(void) { return (presented + 1) * NSEC / fps - presented * NSEC / fps; }

static long long game_ns(void) {
  long long now = presented * NSEC / fps + stalled_ns, frame = frame_ns();
  long n = ++reads_since_present - STALL_READS;
  if (n > 0) {
    if (creep_ns < frame) {
      creep_ns += 1000000;
      if (creep_ns > frame) creep_ns = frame;
    } else if (n % STALL_READS == 0) {
      creep_ns += frame;
    }
    fire_timers();
  }
  return now + creep_ns;
}

/* At a present: the creep beyond one frame's time stays. */
static void end_creep(void) {
  long long frame = frame_ns();
  if (creep_ns > frame) stalled_ns += creep_ns - frame;
  reads_since_present = 0;
  creep_ns = 0;
}

static int virtual_clock(clockid_t id) {
  switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
      return 1;
    default:
      return 0;
  }
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  init();
  if (!virtual_clock(id) || !on_main_thread()) return real_clock_gettime(id, ts);
  long long ns = game_ns() +
                 ((id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) ? REALTIME_BASE : MONOTONIC_BASE);
  ts->tv_sec = ns / NSEC;
  ts->tv_nsec = ns % NSEC;
  return 0;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct timeval* volatile out = tv; /* declared non-null, but callers do pass NULL */
  if (out) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return 0;
}

time_t time(time_t* t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (t) *t = ts.tv_sec;
  return ts.tv_sec;
}

/* Sleeps of the main thread end at once: game time only moves at a present. Other threads
 * (audio, the renderer's workers) sleep for real. */
int nanosleep(const struct timespec* req, struct timespec* rem) {
  static int (*real)(const struct timespec*, struct timespec*);
  if (!real) real = dlsym(RTLD_NEXT, "nanosleep");
  if (on_main_thread()) {
    if (rem) rem->tv_sec = rem->tv_nsec = 0;
    return 0;
  }
  return real(req, rem);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem) {
  static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
  if (!real) real = dlsym(RTLD_NEXT, "clock_nanosleep");
  if (on_main_thread()) return 0;
  return real(id, flags, req, rem);
}

int usleep(useconds_t us) {
  static int (*real)(useconds_t);
  if (!real) real = dlsym(RTLD_NEXT, "usleep");
  if (on_main_thread()) return 0;
  return real(us);
}

/* SDL's clock and delay, as the other clocks and sleeps: game time and no wait on the main thread;
 * real time since the shim started and real sleeps on other threads (an audio thread that paces
 * itself with them would otherwise spin, and its reads would move the main thread's clock on). */
static long long sdl_ns(void) {
  init();
  if (on_main_thread()) return game_ns();
  struct timespec ts;
  real_clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * NSEC + ts.tv_nsec - real_start_ns;
}

uint32_t SDL_GetTicks(void) { return (uint32_t)(sdl_ns() / 1000000); }
uint64_t SDL_GetTicks64(void) { return (uint64_t)(sdl_ns() / 1000000); }
uint64_t SDL_GetPerformanceCounter(void) { return (uint64_t)(MONOTONIC_BASE + sdl_ns()); }
uint64_t SDL_GetPerformanceFrequency(void) { return (uint64_t)NSEC; }

void SDL_Delay(uint32_t ms) {
  if (on_main_thread()) return;
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
  nanosleep(&ts, NULL);
}

/* With VCLOCK_INLINE_THREADS=LIB, a thread started through pthread_create by the library whose
 * file name contains LIB (libstdc++ for C++'s std::thread, as std::async starts a loader behind a
 * loading screen) runs to its end on the starting thread before the call returns, and the real
 * thread that is created only hands back its result. A loader on its own thread finishes after a
 * number of frames that depends on real time, so every frame after it would shift from run to
 * run; inline, it finishes at the same frame every time. Threads that other libraries start (the
 * GL driver's, the audio library's) are left alone. */
static const char* inline_threads_of;
static int inline_threads_read;

static void* thread_result(void* result) { return result; }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  if (!inline_threads_read) {
    inline_threads_of = getenv("VCLOCK_INLINE_THREADS");
    inline_threads_read = 1;
  }
  Dl_info caller;
  if (inline_threads_of && *inline_threads_of && dladdr(__builtin_return_address(0), &caller) &&
      caller.dli_fname && strstr(caller.dli_fname, inline_threads_of)) {
    void* result = start(arg);
    return real(thread, attr, thread_result, result);
  }
  return real(thread, attr, start, arg);
}

/* SDL timers run on the main thread at game time: SDL's own timer thread would call them at real
 * times, so a game whose screens change on a timer (a loading screen that closes, a tooltip)
 * would not be repeatable. A timer is due when the game time reaches its time; due timers run
 * right after a present (and while the game stalls without presenting), in the order added. */
typedef uint32_t (*SdlTimerCallback)(uint32_t interval, void* param);
#define MAX_TIMERS 256
typedef struct {
  int id;
  SdlTimerCallback callback;
  void* param;
  uint32_t interval;
  long long due_ns;
} Timer;
static Timer timers[MAX_TIMERS];
static int n_timers, last_timer_id, in_timers;
static pthread_mutex_t timer_lock = PTHREAD_MUTEX_INITIALIZER;

int SDL_AddTimer(uint32_t interval, SdlTimerCallback callback, void* param) {
  init();
  pthread_mutex_lock(&timer_lock);
  int id = 0;
  if (n_timers < MAX_TIMERS && callback) {
    id = ++last_timer_id;
    timers[n_timers++] = (Timer){id, callback, param, interval,
                                 presented * NSEC / fps + stalled_ns + creep_ns + interval * 1000000LL};
  } else {
    fprintf(stderr, "[vclock] too many SDL timers\n");
  }
  pthread_mutex_unlock(&timer_lock);
  return id;
}

static int remove_timer_locked(int id) {
  for (int i = 0; i < n_timers; ++i) {
    if (timers[i].id != id) continue;
    memmove(timers + i, timers + i + 1, (size_t)(n_timers - i - 1) * sizeof *timers);
    --n_timers;
    return 1;
  }
  return 0;
}

int SDL_RemoveTimer(int id) {
  pthread_mutex_lock(&timer_lock);
  int found = remove_timer_locked(id);
  pthread_mutex_unlock(&timer_lock);
  return found;
}

/* Runs the due timers once each (a callback may add or remove timers; the lock is not held while
 * it runs). A callback that returns 0 ends its timer; another value is its next interval. */
static void fire_timers(void) {
  if (in_timers || !on_main_thread()) return;
  in_timers = 1;
  long long now = presented * NSEC / fps + stalled_ns + creep_ns;
  int last_id = last_timer_id; /* timers added by a callback wait for the next round */
  for (int i = 0;; ++i) {
    pthread_mutex_lock(&timer_lock);
    while (i < n_timers && (timers[i].due_ns > now || timers[i].id > last_id)) ++i;
    if (i >= n_timers) {
      pthread_mutex_unlock(&timer_lock);
      break;
    }
    Timer t = timers[i];
    pthread_mutex_unlock(&timer_lock);
    uint32_t next = t.callback(t.interval, t.param);
    pthread_mutex_lock(&timer_lock);
    for (i = 0; i < n_timers && timers[i].id != t.id; ++i) {
    }
    if (i < n_timers) { /* still there (the callback did not remove it) */
      if (next) {
        timers[i].interval = next;
        timers[i].due_ns = now + next * 1000000LL;
      } else {
        remove_timer_locked(t.id);
        --i;
      }
    } else {
      i = -1; /* the list changed under us: look again from the start */
    }
    pthread_mutex_unlock(&timer_lock);
  }
  in_timers = 0;
}

/* Process CPU time: the main thread's reads show game time too (a game may time its work
 * with it). */
clock_t clock(void) {
  init();
  if (!on_main_thread()) {
    struct timespec ts;
    real_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (clock_t)(ts.tv_sec * CLOCKS_PER_SEC + ts.tv_nsec / (NSEC / CLOCKS_PER_SEC));
  }
  return (clock_t)(game_ns() / (NSEC / CLOCKS_PER_SEC));
}

/* Boost's random device (boost::random::random_device::operator()), which games use for seeds
 * that no option sets: a fixed sequence instead, the same in every run. */
unsigned int _ZN5boost6random13random_deviceclEv(void* self) {
  (void)self;
  static uint64_t state = 0x9e3779b97f4a7c15ULL;
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&lock);
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  unsigned int value = (unsigned int)(state >> 32);
  pthread_mutex_unlock(&lock);
  return value;
}

/* ------------------------------------------------------------------ frame grabbing and input */

static int grabbed(long k) {
  if (!out_dir || grab_count <= 0 || k < grab_first) return 0;
  long i = k - grab_first;
  return i % grab_step < grab_run && i / grab_step < grab_count;
}

static long last_grab(void) { return grab_first + (grab_count - 1) * grab_step + grab_run - 1; }

/* Writes a w x h RGB image as frame_K.ppm; bottom_up when its rows run from the bottom (GL). */
static void write_frame(long k, unsigned w, unsigned h, const unsigned char* px, size_t pitch, int bottom_up) {
  char path[4096];
  snprintf(path, sizeof path, "%s/frame_%06ld.ppm", out_dir, k);
  FILE* f = fopen(path, "wb");
  if (!f) {
    fprintf(stderr, "[vclock] cannot write %s: %s\n", path, strerror(errno));
    return;
  }
  fprintf(f, "P6\n%u %u\n255\n", w, h);
  for (unsigned r = 0; r < h; ++r) fwrite(px + (size_t)(bottom_up ? h - 1 - r : r) * pitch, 1, (size_t)w * 3, f);
  fclose(f);
}

/* Reads the back buffer of the current GL context. */
static void grab_gl(long k) {
  Display* dpy = glXGetCurrentDisplay();
  GLXDrawable d = glXGetCurrentDrawable();
  if (!dpy || !d) return;
  Window root;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(dpy, d, &root, &x, &y, &w, &h, &border, &depth)) return;
  unsigned char* px = malloc((size_t)w * h * 3);
  if (!px) return;
  GLint pack_alignment, read_buffer, pack_buffer = 0;
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment);
  glGetIntegerv(GL_READ_BUFFER, &read_buffer);
  glGetIntegerv(0x88ED /* GL_PIXEL_PACK_BUFFER_BINDING */, &pack_buffer);
  void (*bind_buffer)(GLenum, GLuint) = NULL;
  if (pack_buffer) {
    bind_buffer = (void (*)(GLenum, GLuint))glXGetProcAddress((const GLubyte*)"glBindBuffer");
    if (bind_buffer) bind_buffer(0x88EB /* GL_PIXEL_PACK_BUFFER */, 0);
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGB, GL_UNSIGNED_BYTE, px);
  glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
  glReadBuffer((GLenum)read_buffer);
  if (pack_buffer && bind_buffer) bind_buffer(0x88EB, (GLuint)pack_buffer);
  write_frame(k, w, h, px, (size_t)w * 3, 1);
  free(px);
}

/* SDL2's 2D renderer, declared here so that the shim needs no SDL headers and loads into games
 * without SDL: the functions are looked up in the process when a renderer presents. */
typedef struct {
  int x, y, w, h;
} SdlRect;
#define SDL_PIXELFORMAT_RGB24 0x17101803u

/* Reads what an SDL_Renderer drew (whatever its driver: OpenGL, or the CPU with
 * SDL_RENDER_DRIVER=software) before it is presented. */
static void grab_sdl_renderer(long k, void* renderer) {
  static int (*output_size)(void*, int*, int*);
  static int (*read_pixels)(void*, const SdlRect*, uint32_t, void*, int);
  static void* (*get_target)(void*);
  static int (*set_target)(void*, void*);
  if (!read_pixels) {
    output_size = (int (*)(void*, int*, int*))dlsym(RTLD_DEFAULT, "SDL_GetRendererOutputSize");
    read_pixels = (int (*)(void*, const SdlRect*, uint32_t, void*, int))dlsym(RTLD_DEFAULT, "SDL_RenderReadPixels");
    get_target = (void* (*)(void*))dlsym(RTLD_DEFAULT, "SDL_GetRenderTarget");
    set_target = (int (*)(void*, void*))dlsym(RTLD_DEFAULT, "SDL_SetRenderTarget");
  }
  int w = 0, h = 0;
  if (!output_size || !read_pixels || !get_target || !set_target || output_size(renderer, &w, &h) ||
      w <= 0 || h <= 0)
    return;
  /* The whole window (what the present shows), not a texture the game renders into; a part
   * outside the viewport (letterboxing of a logical size) stays black. */
  unsigned char* px = calloc((size_t)w * h, 3);
  if (!px) return;
  void* target = get_target(renderer);
  if (target) set_target(renderer, NULL);
  SdlRect full = {0, 0, w, h};
  int rc = read_pixels(renderer, &full, SDL_PIXELFORMAT_RGB24, px, w * 3);
  if (target) set_target(renderer, target);
  if (rc == 0) write_frame(k, (unsigned)w, (unsigned)h, px, (size_t)w * 3, 0);
  else fprintf(stderr, "[vclock] SDL_RenderReadPixels failed at frame %ld\n", k);
  free(px);
}

static void inject(long k) {
  while (next_event < n_events && events[next_event].frame <= k) {
    const Event* e = &events[next_event++];
    if (!input_display) input_display = XOpenDisplay(NULL);
    if (!input_display) return;
    Display* dpy = input_display;
    if (!strcmp(e->kind, "move")) {
      XTestFakeMotionEvent(dpy, DefaultScreen(dpy), e->a, e->b, 0);
    } else if (!strcmp(e->kind, "click") || !strcmp(e->kind, "press") || !strcmp(e->kind, "release")) {
      if (strcmp(e->kind, "release")) XTestFakeButtonEvent(dpy, (unsigned)e->a, True, 0);
      if (strcmp(e->kind, "press")) XTestFakeButtonEvent(dpy, (unsigned)e->a, False, 0);
    } else {
      KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(e->name));
      if (!code) {
        fprintf(stderr, "[vclock] unknown key %s\n", e->name);
        continue;
      }
      if (strcmp(e->kind, "up")) XTestFakeKeyEvent(dpy, code, True, 0);
      if (strcmp(e->kind, "down")) XTestFakeKeyEvent(dpy, code, False, 0);
    }
    XSync(dpy, False);
  }
}

/* Called at every present, before the real swap: grabs the back buffer when the frame is one of
 * the chosen ones, then counts the frame and injects the input of the next one. */
static void before_present(void* sdl_renderer) {
  init();
  if (grabbed(presented)) {
    if (sdl_renderer) grab_sdl_renderer(presented, sdl_renderer);
    else grab_gl(presented);
  }
  int done = (exit_after && grab_count > 0 && presented >= last_grab()) ||
             (max_frames >= 0 && presented >= max_frames);
  if (done) {
    fflush(NULL);
    _exit(0);
  }
}

static void after_present(void) {
  end_creep();
  ++presented;
  inject(presented);
  fire_timers();
}

/* A present inside another one (a renderer's present that swaps through a hooked call) is the
 * same frame: only the outermost one counts. begin_present says whether this one does. */
static int presenting;

static int begin_present(void* sdl_renderer) {
  if (presenting) return 0;
  presenting = 1;
  before_present(sdl_renderer);
  return 1;
}

static void end_present(int counted) {
  if (!counted) return;
  after_present();
  presenting = 0;
}

void glXSwapBuffers(Display* dpy, GLXDrawable d) {
  static void (*real)(Display*, GLXDrawable);
  if (!real) real = dlsym(RTLD_NEXT, "glXSwapBuffers");
  int counted = begin_present(NULL);
  real(dpy, d);
  end_present(counted);
}

void SDL_GL_SwapWindow(void* window) {
  static void (*real)(void*);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_GL_SwapWindow");
  int counted = begin_present(NULL);
  real(window);
  end_present(counted);
}

void SDL_GL_SwapBuffers(void) {
  static void (*real)(void);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers");
  int counted = begin_present(NULL);
  real();
  end_present(counted);
}

/* SDL2's 2D renderer presents here; it swaps GL buffers through SDL's own internal calls (no
 * hooked symbol sees them), and with SDL_RENDER_DRIVER=software there is no GL at all. A
 * software renderer that draws into a surface (SDL_CreateSoftwareRenderer: text, icons) has no
 * window; its present shows nothing and is no frame. */
void SDL_RenderPresent(void* renderer) {
  static void (*real)(void*);
  static void* (*window_of)(void*);
  if (!real) {
    real = dlsym(RTLD_NEXT, "SDL_RenderPresent");
    window_of = (void* (*)(void*))dlsym(RTLD_DEFAULT, "SDL_RenderGetWindow");
  }
  int counted = (!window_of || window_of(renderer)) && begin_present(renderer);
  real(renderer);
  end_present(counted);
}
