/* Virtual clock and frame grabber for recording games headless.
 *
 * Loaded with LD_PRELOAD into a game running under Xvfb with Mesa's software renderer. Every
 * clock the game's main thread reads (clock_gettime, gettimeofday, time, SDL_GetTicks(64),
 * SDL_GetPerformanceCounter) shows game time n / fps, where n is the number of frames presented so
 * far (glXSwapBuffers, SDL_GL_SwapWindow, SDL_GL_SwapBuffers). Sleeps of the main thread return at
 * once. So frame k always shows game time k / fps however slowly the software renderer draws it,
 * and a session is repeatable: the same build, options and input give the same frames.
 *
 * At each present the back buffer of the chosen frames is read (glReadPixels) and written as a
 * binary PPM; scripted input is injected through XTest at the present of the frame it names.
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
 */
#define _GNU_SOURCE
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <errno.h>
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

static void init(void) {
  if (initialised) return;
  initialised = 1;
  real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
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
 * present, so after STALL_READS reads within one frame the clock creeps on by 1 ms per read, but
 * never past the next frame's time: at present k the clock always shows exactly k / fps. */
#define STALL_READS 200
static long reads_since_present;
static long long creep_ns;

static long long game_ns(void) {
  long long now = presented * NSEC / fps, next = (presented + 1) * NSEC / fps;
  if (++reads_since_present > STALL_READS && now + creep_ns < next) {
    creep_ns += 1000000;
    if (now + creep_ns > next) creep_ns = next - now;
  }
  return now + creep_ns;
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

uint32_t SDL_GetTicks(void) {
  init();
  return (uint32_t)(game_ns() / 1000000);
}
uint64_t SDL_GetTicks64(void) {
  init();
  return (uint64_t)(game_ns() / 1000000);
}
uint64_t SDL_GetPerformanceCounter(void) {
  init();
  return (uint64_t)(MONOTONIC_BASE + game_ns());
}
uint64_t SDL_GetPerformanceFrequency(void) { return (uint64_t)NSEC; }
void SDL_Delay(uint32_t ms) { (void)ms; }

/* ------------------------------------------------------------------ frame grabbing and input */

static int grabbed(long k) {
  if (!out_dir || grab_count <= 0 || k < grab_first) return 0;
  long i = k - grab_first;
  return i % grab_step < grab_run && i / grab_step < grab_count;
}

static long last_grab(void) { return grab_first + (grab_count - 1) * grab_step + grab_run - 1; }

static void grab(long k) {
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
  char path[4096];
  snprintf(path, sizeof path, "%s/frame_%06ld.ppm", out_dir, k);
  FILE* f = fopen(path, "wb");
  if (f) {
    fprintf(f, "P6\n%u %u\n255\n", w, h);
    for (unsigned r = 0; r < h; ++r) fwrite(px + (size_t)(h - 1 - r) * w * 3, 1, (size_t)w * 3, f);
    fclose(f);
  } else {
    fprintf(stderr, "[vclock] cannot write %s: %s\n", path, strerror(errno));
  }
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
static void before_present(void) {
  init();
  if (grabbed(presented)) grab(presented);
  int done = (exit_after && grab_count > 0 && presented >= last_grab()) ||
             (max_frames >= 0 && presented >= max_frames);
  if (done) {
    fflush(NULL);
    _exit(0);
  }
}

static void after_present(void) {
  ++presented;
  reads_since_present = 0;
  creep_ns = 0;
  inject(presented);
}

void glXSwapBuffers(Display* dpy, GLXDrawable d) {
  static void (*real)(Display*, GLXDrawable);
  if (!real) real = dlsym(RTLD_NEXT, "glXSwapBuffers");
  before_present();
  real(dpy, d);
  after_present();
}

void SDL_GL_SwapWindow(void* window) {
  static void (*real)(void*);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_GL_SwapWindow");
  before_present();
  real(window);
  after_present();
}

void SDL_GL_SwapBuffers(void) {
  static void (*real)(void);
  if (!real) real = dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers");
  before_present();
  real();
  after_present();
}
