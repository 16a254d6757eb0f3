// Table tests of the MIME type lookup.
#include "fst/http/MimeTypes.hh"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

using kiv::common::MimeTypes;

namespace {

// Every key the table must hold, blank-separated.
const char* kAllKeys =
    ".3dm .3dmf .a .aab .aam .aas .abc .acgi .afl .ai .aif .aifc .aiff .aim .aip "
    ".ani .aos .aps .arc .arj .art .asf .asm .asp .asx .au .avi .bcpio .bin .bm .bmp "
    ".boo .book .boz .bsh .bz .bz2 .c .c++ .cat .cc .ccad .cco .cdf .cer .cha .chat "
    ".class .com .conf .cpio .cpp .cpt .crl .crt .csh .css .cxx .dcr .deepv .def "
    ".dif .dir .dl .doc .docm .docx .dotm .dotx .dot .dp .drw .dump .dv .dvi .dwf "
    ".dwg .dxf .dxr .el .elc .env .eps .es .etx .evy .exe .f .f77 .f90 .fdf .fif "
    ".fli .flo .flx .fmf .for .fpx .frl .funk .g .g3 .gif .gl .gsd .gsm .gsp .gss "
    ".gtar .gz .gzip .h .hdf .help .hgl .hh .hlb .hlp .hpg .hpgl .hqx .hta .htc .htm "
    ".html .htmls .htt .htx .ice .ico .idc .ief .iefs .iges .igs .ima .imap .inf "
    ".ins .ip .isu .it .iv .ivr .ivy .jam .jar .jav .java .jcm .jfif .jfif-tbnl .jpe "
    ".jpeg .jpg .js .jut .kar .ksh .la .lam .latex .lha .lhx .list .lma .log .lsp "
    ".lst .lsx .ltx .lzh .lzx .m .m1v .m2a .m2v .m3u .man .map .mar .mbd .mc$ .mcd "
    ".mcf .mcp .me .mht .mhtml .mid .midi .mif .mime .mjf .mjpg .mm .mme .mod .moov "
    ".mov .movie .mp2 .mp3 .mp4 .m4a .mpa .mpc .mpe .mpeg .mpg .mpga .mpp .mpt .mpv "
    ".mpx .mrc .ms .mv .my .mzz .nap .naplps .nc .ncm .nif .niff .nix .nsc .nvd .o "
    ".oda .ogg .omc .omcd .omcr .p .p10 .p12 .p7a .p7c .p7m .p7r .p7s .part .pas "
    ".pbm .pcl .pct .pcx .pdb .pdf .pfunk .pgm .pic .pict .pkg .pko .pl .plx .pm "
    ".pm4 .pm5 .png .pnm .pot .potm .potx .pov .ppa .ppam .ppm .pps .ppsm .ppsx .ppt "
    ".pptm .pptx .ppz .pre .prt .ps .psd .pvu .pwz .py .pyc .qcp .qd3 .qd3d .qif .qt "
    ".qtc .qti .qtif .ra .ram .ras .rast .rexx .rf .rgb .rm .rmi .rmm .rmp .rng .rnx "
    ".roff .rp .rpm .rt .rtf .rtx .rv .s .s3m .saveme .sbk .scm .sdml .sdp .sdr .sea "
    ".set .sgm .sgml .sh .shar .shtml .sid .sit .skd .skm .skp .skt .sl .sldx .smi "
    ".smil .snd .sol .spc .spl .spr .sprite .src .ssi .ssm .sst .step .stl .stp "
    ".sv4cpio .sv4crc .svf .svg .svr .swf .t .talk .tar .tbk .tcl .tcsh .tex .texi "
    ".texinfo .text .tgz .tif .tiff .tr .tsi .tsp .tsv .turbot .txt .uil .uni .unis "
    ".unv .uri .uris .ustar .uu .uue .vcd .vcs .vda .vdo .vew .viv .vivo .vmd .vmf "
    ".voc .vos .vox .vqe .vqf .vql .vrml .vrt .vsd .vst .vsw .w60 .w61 .w6w .wav "
    ".wb1 .wbmp .web .wiz .wk1 .wmf .wml .wmlc .wmls .wmlsc .word .wp .wp5 .wp6 .wpd "
    ".wq1 .wri .wrl .wrz .wsc .wsrc .wtk .xbm .xdr .xgz .xif .xl .xla .xlam .xlb "
    ".xlc .xld .xlk .xll .xlm .xls .xlsb .xlsx .xltx .xlt .xlv .xlw .xm .xml .xmz "
    ".xpix .xpm .x-png .xsr .xwd .xyz .z .zip .zoo .zsh ";

// Gives the tests one shared table. The reference stays valid after the call because the object
// has static storage, and it is const, so no test can alter what a later one sees.
const MimeTypes& Mime()
{
  // Built on the first call only; later calls skip the constructor.
  static const MimeTypes m;
  return m;
}

} // namespace

// Compares the table with kAllKeys in both directions: a key missing from the table and a key
// missing from the list both fail. Adding or removing a key means changing the list and both
// counts here.
TEST(MimeTypes, HoldsExactlyTheKeySet)
{
  // The adjacent literals of kAllKeys are joined with nothing between them, so each piece has to
  // end in a blank. Without it, ".aip" and ".ani" would be read as the single key ".aip.ani".
  std::istringstream in(kAllKeys);
  std::set<std::string> expected;
  // Extraction skips runs of blanks and fails at the end of the text, so the trailing blank adds
  // no empty key.
  for (std::string k; in >> k;) {
    expected.insert(k);
  }
  // Checks the list itself before the table is judged by it. The set folds duplicates, so a typo
  // that turns one key into another already listed gives 464 and stops the test here.
  ASSERT_EQ(expected.size(), 465u);
  std::set<std::string> got;
  for (const auto& [k, v] : Mime().Types()) {
    got.insert(k);
    // An expectation rather than an assertion, so one run names every key that has an empty type.
    EXPECT_FALSE(v.empty()) << k;
  }
  // Both sides are sorted sets, so the order in which the table yields its entries doesn't matter.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Mime().Size(), 465u);
}

// Pins the single type that must win for each key. Going through Match is enough here, since none
// of the expected types is the application/octet-stream fallback, and an absent key therefore
// can't pass.
TEST(MimeTypes, TwiceAssignedKeysKeepTheLaterType)
{
  const std::vector<std::pair<std::string, std::string>> rows = {
      {".aif", "audio/x-aiff"},        {".dwf", "model/vnd.dwf"},
      {".evy", "application/x-envoy"}, {".fli", "video/x-fli"},
      {".jav", "text/x-java-source"},  {".js", "text/javascript"},
      {".ras", "image/cmu-raster"},    {".shar", "application/x-shar"},
      {".wri", "application/x-wri"},   {".xlc", "application/x-excel"},
      {".xll", "application/x-excel"}, {".xlw", "application/x-msexcel"},
  };
  for (const auto& [key, type] : rows) {
    // The key becomes the end of a path: ".aif" is looked up as "/d/file.aif" and must give
    // "audio/x-aiff".
    EXPECT_EQ(Mime().Match("/d/file" + key), type) << key;
  }
}

// Checks keys grouped by the type they share. New rows need the leading dot and the exact case of
// the stored key, because the lookup bypasses Match.
TEST(MimeTypes, FixedRows)
{
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{".htm", ".html", ".htmls", ".htx", ".shtml", ".acgi"}, "text/html"},
      {{".txt", ".text", ".log", ".conf", ".c", ".cc", ".c++", ".cxx", ".h",
        ".hh", ".java", ".pl", ".f", ".f90", ".for", ".g", ".m", ".def",
        ".idc", ".list", ".lst", ".mar", ".sdml"},
       "text/plain"},
      {{".a", ".arc", ".bin", ".com", ".dump", ".exe", ".lhx", ".lzh", ".o",
        ".psd", ".saveme", ".uu", ".zoo"},
       "application/octet-stream"},
      {{".jpg", ".jpeg", ".jpe", ".jfif", ".jfif-tbnl"}, "image/jpeg"},
      {{".png", ".x-png"}, "image/png"},
      {{".pdf"}, "application/pdf"},
      {{".mp3", ".mp2", ".mpa", ".mpga", ".m2a", ".mpg"}, "audio/mpeg"},
      {{".mpeg", ".mpe", ".m1v", ".m2v"}, "video/mpeg"},
      {{".mp4"}, "video/mp4"},
      {{".gz", ".gzip"}, "application/x-gzip"},
      {{".tgz"}, "application/gnutar"},
      {{".xml"}, "text/xml"},
      {{".xls"}, "application/vnd.ms.excel"},
      {{".xlsx"},
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {{".docx"},
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {{".py"}, "text/x-script.phyton"},
      {{".rpm"}, "audio/x-pn-realaudio-plugin"},
      {{".mc$"}, "application/x-magic-cap-package-1.0"},
      {{".zsh"}, "text/x-script.zsh"},
  };
  for (const auto& [keys, type] : rows) {
    for (const auto& key : keys) {
      // Searches the table directly because Match answers application/octet-stream for unknown
      // extensions too, so a lost ".zoo" or ".bin" would go unnoticed through it.
      auto it = Mime().Types().find(key);
      // Has to be fatal, as the next line dereferences the iterator. Comparing it with end() from
      // a second call relies on Types() returning a reference to the same container each time.
      ASSERT_NE(it, Mime().Types().end()) << key;
      EXPECT_EQ(it->second, type) << key;
    }
  }
}

// Covers how Match picks the extension out of a path: case is ignored, only the last suffix counts
// ("archive.tar.gz" goes by ".gz", not ".tar"), and a path that is nothing but ".pdf" still
// matches. An empty path, a bare trailing dot, an unlisted extension or a final slash gives the
// fallback.
TEST(MimeTypes, MatchPaths)
{
  // The last row passes its length, 9, so that the NUL and the "f" after it reach Match; without
  // it the string would end at ".pd". The row demands that the NUL isn't dropped, which would turn
  // the suffix into ".pdf".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/kiv/user/Report.PDF", "application/pdf"},
      {"/kiv/archive.tar.gz", "application/x-gzip"},
      {"/kiv/README", "application/octet-stream"},
      {"/data.old/README", "application/octet-stream"},
      {"/x/app.js", "text/javascript"},
      {"/x/data.json", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {"", "application/octet-stream"},
      {"/x/file.", "application/octet-stream"},
      {"/x/IMG.JPEG", "image/jpeg"},
      {"/x/pic.X-PNG", "image/png"},
      {"/dir.txt/", "application/octet-stream"},
      {std::string("/x/a.pd\0f", 9), "application/octet-stream"},
  };
  for (const auto& [path, type] : rows) {
    EXPECT_EQ(Mime().Match(path), type) << path;
  }
}
