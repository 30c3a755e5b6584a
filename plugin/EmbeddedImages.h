#pragma once

#include <cstddef>
#include <span>

#include "BinaryData.h"
#include "PanelImages.h"

/** The pictures the module carries inside itself, all PNG data (rendered by scripts/make-images).

    Named resources: the five tutorial pages, in page order, found by name with
    BinaryData::getNamedResource (name, size), which hashes the name (h = 31 h + c, c a
    signed byte) and compares hashes only; a null or empty name, or any other name,
    gives null and a size of 0.

    Plain data blocks, read by symbol, never through the lookup:
    - BinaryData::nalvo_dual_metal_frontplate_1828x1370_2_png: the front plate, 1828 x 1370;
    - BinaryData::nalvo_overlay_layer_2_png and BinaryData::nalvo_overlay_layer_4_png: the
      overlay drawn under and over the editor's children (the same picture), 1828 x 1370 with alpha;
    - BinaryData::grain_cloud_reticle_alpha_png: the grain-cloud reticle, white on transparent
      (only its alpha is used).
    Each has its byte count in the matching ..._pngSize constant. */
namespace BinaryData
{
/** The names of the named resources and the files they were made from, in the same order. */
inline constexpr std::span<const char* const> resourceNames { namedResourceList, (std::size_t) namedResourceListSize };
inline constexpr std::span<const char* const> resourceFileNames { originalFilenames, (std::size_t) namedResourceListSize };

using PanelImages::grain_cloud_reticle_alpha_png;
using PanelImages::grain_cloud_reticle_alpha_pngSize;
using PanelImages::nalvo_dual_metal_frontplate_1828x1370_2_png;
using PanelImages::nalvo_dual_metal_frontplate_1828x1370_2_pngSize;
using PanelImages::nalvo_overlay_layer_2_png;
using PanelImages::nalvo_overlay_layer_2_pngSize;
using PanelImages::nalvo_overlay_layer_4_png;
using PanelImages::nalvo_overlay_layer_4_pngSize;
} // namespace BinaryData
