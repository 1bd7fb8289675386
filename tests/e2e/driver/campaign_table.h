// A fault campaign as a table of cells, each a test of its own: the suite
// runs the few cells chosen for CI, and the whole table is there when
// VMTENDER_FULL_CAMPAIGNS is set (make full-campaigns).
#pragma once

#include <cstdlib>
#include <vector>

template <typename CELL, typename CHOSEN>
std::vector<CELL> campaign_cells(const std::vector<CELL>& all, CHOSEN in_short_campaign) {
  if (getenv("VMTENDER_FULL_CAMPAIGNS")) return all;
  std::vector<CELL> chosen;
  for (const CELL& c : all)
    if (in_short_campaign(c)) chosen.push_back(c);
  return chosen;
}
