// Pages for the embedded browser's tests and benchmark. Probe_Page carries the script
// functions the tests call: what the page saw of the pointer, where it is, and
// functions answering each kind of script result.
#pragma once

#include <string>
#include <vector>

namespace kw_test {

inline std::string Probe_Page(const std::string& title, const std::string& body = "") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{margin:0}</style><script>\n"
         "var moves = 0, lastX = -1, lastY = -1, sawMenu = false, clicks = 0;\n"
         "document.addEventListener('mousemove', function (e) {\n"
         "  moves++; lastX = e.clientX; lastY = e.clientY; });\n"
         "document.addEventListener('contextmenu', function () { sawMenu = true; });\n"
         "document.addEventListener('click', function () { clicks++; }, true);\n"
         "function sawClick() { return clicks > 0; }\n"
         "function isPage(name) { return document.title === name; }\n"
         "function hrefIs(href) { return location.href === href; }\n"
         "function movedTo(x, y) { return lastX === Number(x) && lastY === Number(y); }\n"
         "function resetMoves() { moves = 0; return true; }\n"
         "function sawMoves() { return moves > 0; }\n"
         "function sawContextMenu() { return sawMenu; }\n"
         "function go(url) { location.href = url; return true; }\n"
         "function openWindow(url) { window.open(url); return true; }\n"
         "function giveFalse() { return false; }\n"
         "function giveTrue() { return true; }\n"
         "function giveNumber() { return 7; }\n"
         "function giveNothing() { }\n"
         "function giveText() { return 'text'; }\n"
         "function throws() { throw new Error('thrown'); }\n"
         "function countIs(n) { return arguments.length === Number(n); }\n"
         "function noArguments() { return arguments.length === 0; }\n"
         "function thisIsGlobal() { return this === globalThis; }\n"
         "var notAFunction = 1;\n"
         "function argsAre(a, b, c) {\n"
         "  return arguments.length === 3 && a === 'he said \"hi\"' && b === 'back\\\\slash' &&\n"
         "         c === '\\u{1F600}'; }\n"
         // Navigates, then answers true only after a while: the call is still waiting
         // when the navigation reaches the check. The answer comes 10 s on, after a
         // script call's 5 s limit: a call that misses the end of its window waits the
         // whole limit.
         "function goThenTrue(url) {\n"
         "  location.href = url;\n"
         "  return new Promise(function (done) { setTimeout(function () { done(true); }, 10000); }); }\n"
         "function trueLater() {\n"
         "  return new Promise(function (done) { setTimeout(function () { done(true); }, 10000); }); }\n"
         // Busy for the given milliseconds, answering true at the end.
         "function busyFor(ms) { var end = Date.now() + Number(ms); while (Date.now() < end) { } return true; }\n"
         "function callExternal() { window.external.f(); return true; }\n"
         "function fitsView() {\n"
         "  var root = document.documentElement;\n"
         "  return root.clientWidth === window.innerWidth && root.clientHeight === window.innerHeight &&\n"
         "         getComputedStyle(document.body).overflow === 'hidden'; }\n"
         "</script></head><body>" +
         body + "</body></html>";
}

// Three 200 x 200 squares in a row from the top-left corner: pure green, red, and a
// green one step off pure.
inline std::string Colour_Key_Page() {
  return Probe_Page("Colours",
                    "<div style=\"position:absolute;left:0;top:0;width:200px;height:200px;"
                    "background:#00ff00\"></div>"
                    "<div style=\"position:absolute;left:200px;top:0;width:200px;height:200px;"
                    "background:#ff0000\"></div>"
                    "<div style=\"position:absolute;left:400px;top:0;width:200px;height:200px;"
                    "background:#00fe00\"></div>");
}

// A 600 x 800 canvas over the whole pop-up: black, with pure green stripes one pixel
// wide at the odd columns. With "?runs=N" in its address (N >= 800) the stripes fill
// whole rows from the top and part of the next, so that the rows hold N runs of black
// (a striped row 300, a plain one 1); without it the stripes swap between the odd and
// the even columns each frame until stopSwapping() leaves them at the odd ones.
inline std::string Shape_Page() {
  return Probe_Page(
      "Shape",
      "<canvas id=\"shape\" width=\"600\" height=\"800\" "
      "style=\"position:absolute;left:0;top:0\"></canvas><script>\n"
      "var pen = document.getElementById('shape').getContext('2d');\n"
      "function stripes(rows, partial, first) {\n"
      "  pen.fillStyle = '#000000'; pen.fillRect(0, 0, 600, 800);\n"
      "  pen.fillStyle = '#00ff00';\n"
      "  if (rows > 0) for (var x = first; x < 600; x += 2) pen.fillRect(x, 0, 1, rows);\n"
      "  for (var i = 0; i < partial; ++i) pen.fillRect(first + 2 * i, rows, 1, 1); }\n"
      "var asked = /runs=(\\d+)/.exec(location.search);\n"
      "var frames = 0, swapping = !asked;\n"
      "if (asked) { var extra = Number(asked[1]) - 800;\n"
      "  stripes(Math.floor(extra / 299), extra % 299, 1); }\n"
      "function swap() { if (!swapping) return;\n"
      "  stripes(800, 0, frames % 2); ++frames; requestAnimationFrame(swap); }\n"
      "if (swapping) requestAnimationFrame(swap);\n"
      "function framesAtLeast(n) { return frames >= Number(n); }\n"
      "function stopSwapping() { swapping = false; stripes(800, 0, 1); return true; }\n"
      "</script>");
}

// The pixels of Shape_Page that are not green, row by row: runs as in its address, or
// -1 for the stripes it stops at.
inline std::vector<bool> Shape_Page_Opaque(int width, int height, long runs) {
  const long extra = runs < 0 ? 299L * height : runs - 800;
  const long rows = extra / 299;
  const long partial = extra % 299;
  std::vector<bool> opaque(size_t(width) * size_t(height), true);
  for (int y = 0; y < height; ++y) {
    for (int x = 1; x < width; x += 2) {
      if (y < rows || (y == rows && x < 2 * partial)) opaque[size_t(y) * size_t(width) + size_t(x)] = false;
    }
  }
  return opaque;
}

}  // namespace kw_test
