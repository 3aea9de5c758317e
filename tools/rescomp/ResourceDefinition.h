// ResourceDefinition: reads a resource definition file (.rdef) into the
// list of resources that go into a resource block.
//
// The file is line based; blank lines and lines starting with '#' are
// skipped. Texts are in double quotes (escapes \" \\ \n \t).
//
//   legend C INDEX [description]       pixel character C is colour-map index
//                                      INDEX (0..255); '.' is predefined as
//                                      the transparent index
//   resource TYPE ID "NAME" KIND ...   one resource; TYPE is four characters
//
// Kinds:
//   string "TEXT"                      the text and its NUL
//   uint32 N                           4 bytes, little-endian
//   version MAJOR MIDDLE MINOR VARIETY INTERNAL "SHORT" "LONG"
//                                      the APPV record of BResources.h;
//                                      VARIETY is development, alpha, beta,
//                                      gamma, golden_master or final
//   message WHAT                       a flattened BMessage; WHAT is a number
//     string "FIELD" "VALUE"           or 'abcd'; field lines follow until
//     int32 "FIELD" N                  a line "end"
//   end
//   icon WIDTH HEIGHT                  HEIGHT rows of exactly WIDTH legend
//     ROW                              characters (leading blanks ignored),
//     ...                              then "end"; stored as one colour-map
//   end                                index per pixel, row by row
#pragma once

#include <kit/support/SupportDefs.h>

#include <string>
#include <vector>

struct ResourceItem {
    type_code type = 0;
    int32 id = 0;
    std::string name;
    std::string data;
    int32 iconWidth = 0; // icons only: the pixel size; 0 for other kinds
    int32 iconHeight = 0;
};

class ResourceDefinition {
public:
    // Parses the text. B_OK, or B_BAD_DATA with Error() naming the line.
    status_t Parse(const std::string& text);
    status_t ParseFile(const char* path);

    const std::vector<ResourceItem>& Items() const { return fItems; }
    const std::string& Error() const { return fError; }

private:
    std::vector<ResourceItem> fItems;
    std::string fError;
};
