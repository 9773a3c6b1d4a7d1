/* meldra-floor FONT: the least a program on our stack does before its window
   is on screen, to hold the game's start-up against. It links the libraries
   the game starts with (SDL2, SDL2_mixer, SDL2_ttf), opens the mixer on the
   silent driver, renders one line of text from FONT, opens a window of the
   game's size with a software surface, paints it once and waits until it is
   closed or killed. With MELDRA_TRACE_FIRST_FRAME=1 it prints the game's
   start-up trace lines for the same moments ("meldra-trace phase NAME NS"),
   so that bench/run.sh reads both alike. */
#include <SDL.h>
#include <SDL_mixer.h>
#include <SDL_ttf.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int tracing;

static void phase(const char* name) {
  if (!tracing) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fprintf(stderr, "meldra-trace phase %s %lld \n", name,
          (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

static int fail(const char* what) {
  fprintf(stderr, "meldra-floor: %s: %s\n", what, SDL_GetError());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: meldra-floor FONT.ttf\n");
    return 2;
  }
  const char* env = getenv("MELDRA_TRACE_FIRST_FRAME");
  tracing = env && *env == '1';
  phase("start");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail("SDL_Init");
  phase("sdl-init");

#ifndef __EMSCRIPTEN__
  /* In the browser (bench/web.sh) the page's own sound, as the game has it:
     SDL's dummy driver needs a thread, which the browser build has not. */
  SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
#endif
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0 ||
      Mix_OpenAudio(44100, AUDIO_S16SYS, 2, 4096) != 0)
    return fail("the mixer");
  phase("audio-open");

  if (TTF_Init() != 0) return fail("TTF_Init");
  TTF_Font* font = TTF_OpenFont(argv[1], 11);
  if (!font) return fail(argv[1]);
  const SDL_Color white = {255, 255, 255, 255};
  SDL_Surface* text = TTF_RenderUTF8_Solid(font, "Version 1.8", white);
  if (!text) return fail("TTF_RenderUTF8_Solid");
  phase("text-rendered");

  /* The window surface in memory, not a GL texture (which would load a
     software GL at the first present). */
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_Window* window = SDL_CreateWindow("Meldra-Tarvok", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, 442, 538, 0);
  if (!window) return fail("SDL_CreateWindow");
  phase("window-shown");

  SDL_Surface* surface = SDL_GetWindowSurface(window);
  if (!surface) return fail("SDL_GetWindowSurface");
  SDL_FillRect(surface, NULL, SDL_MapRGB(surface->format, 0, 0, 0));
  SDL_Rect at = {384, 520, 0, 0};
  SDL_BlitSurface(text, NULL, surface, &at);
  SDL_UpdateWindowSurface(window);
  /* A round trip: the frame has been taken in by the server. */
  int x, y;
  SDL_GetGlobalMouseState(&x, &y);
  phase("first-frame");

  SDL_Event e;
  while (SDL_WaitEvent(&e))
    if (e.type == SDL_QUIT) break;
  SDL_FreeSurface(text);
  TTF_CloseFont(font);
  TTF_Quit();
  Mix_CloseAudio();
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
