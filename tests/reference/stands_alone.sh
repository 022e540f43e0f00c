#!/bin/sh
# The reference may take only the storage helpers from the product: every
# product function it calls would make it agree with the product by
# construction. Lists any other product symbol the reference library uses.
#   stands_alone.sh REFERENCE_LIBRARY PRODUCT_LIBRARY
set -eu
reference=$1 product=$2
defined=$(mktemp) used=$(mktemp)
trap 'rm -f "$defined" "$used"' EXIT
nm -g --defined-only "$product" | awk 'NF == 3 && $2 ~ /^[TWBDR]$/ { print $3 }' | sort -u >"$defined"
nm -u "$reference" | awk '{ print $NF }' | sort -u >"$used"
others=$(comm -12 "$defined" "$used" | c++filt |
  grep -vE '^(new_vector|new_matrix|new_int_matrix|free_vector|free_matrix|free_int_matrix)\(' || true)
if [ -n "$others" ]; then
  echo "the reference uses product code besides the storage helpers:"
  echo "$others"
  exit 1
fi
echo "the reference uses only the storage helpers of the product"
