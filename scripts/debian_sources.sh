# Sourced by the scripts that build libraries from Debian's own source
# packages (scripts/windows_deps.sh, scripts/web_deps.sh): the sources of
# the versions the machine's archive holds, fetched once into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/meldra-tarvok/sources/
# through a source list of our own that names the machine's archive.
#   debian_sources_fetch PACKAGE...   fills the array "version" (package ->
#                                     version), fetching what is missing
#   debian_sources_unpack DIR PACKAGE...  unpacks each package, with
#                                     Debian's patches, into DIR/PACKAGE
#   debian_cache_folder NAME TOOL... -- FILE...
#                                     sets "cache_out" to the cache folder
#                                     of one set of libraries and returns 0
#                                     when its build has finished
# What they do goes to standard error.

debian_cache=${XDG_CACHE_HOME:-$HOME/.cache}/meldra-tarvok
declare -gA version

# The source list: the machine's own archive, with deb-src in place of deb;
# apt works on lists and caches of its own beside it.
debian_sources_init() {
  local apt_dir=$debian_cache/apt f
  mkdir -p "$apt_dir"/etc/sources.list.d "$apt_dir"/etc/preferences.d \
    "$apt_dir"/lists/partial "$apt_dir"/cache/archives/partial
  local src_list=$apt_dir/etc/sources.list.d/machine.sources
  : >"$src_list.new"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # One stanza per paragraph; Types names what the stanza serves.
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >>"$src_list.new"
    printf '\n' >>"$src_list.new"
  done
  local list=$apt_dir/etc/sources.list
  : >"$list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >>"$list"
  done
  mv "$src_list.new" "$src_list"

  debian_apt_opts=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
    -o "Dir::Etc::Preferences=$apt_dir/etc/preferences" -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=$(id -un)" -o Debug::NoLocking=1 -o APT::Get::Only-Source=1)

  # The lists are fetched again after a day, or when there are none.
  if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 -print -quit)" ]; then
    echo "Reading the archive's source lists" >&2
    apt-get "${debian_apt_opts[@]}" -qq update >&2
  fi
}

# Whether a fetched folder holds the .dsc and every file it lists but
# signatures.
debian_source_complete() {
  local dsc f
  dsc=$(ls "$1"/*.dsc 2>/dev/null | head -n1)
  [ -n "$dsc" ] || return 1
  for f in $(sed -n '/^Checksums-Sha256:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' "$dsc"); do
    case $f in *.asc) ;; *) [ -f "$1/$f" ] || return 1 ;; esac
  done
}

# Each package's source is fetched once into the download cache, the
# newest version first; a version the archive lists but no longer serves
# gives way to the next one.
debian_sources_fetch() {
  local p v dl
  [ -n "${debian_apt_opts+x}" ] || debian_sources_init
  for p in "$@"; do
    for v in $(apt-cache "${debian_apt_opts[@]}" showsrc "$p" | sed -n 's/^Version: //p' | sort -Vru); do
      dl=$debian_cache/sources/${p}_${v#*:}
      if [ ! -f "$dl/fetched" ]; then
        rm -rf "$dl" && mkdir -p "$dl"
        # An upstream signature (.asc) that the archive does not serve is
        # not needed to unpack; every other file of the package is.
        (cd "$dl" && apt-get "${debian_apt_opts[@]}" -qq source --download-only "$p=$v" >/dev/null 2>&1) || true
        if ! debian_source_complete "$dl"; then rm -rf "$dl"; continue; fi
        touch "$dl/fetched"
      fi
      version[$p]=$v
      break
    done
    [ -n "${version[$p]:-}" ] || { echo "${0##*/}: cannot fetch the source of $p" >&2; return 1; }
  done
}

# Debian's source packages, unpacked with Debian's patches applied.
debian_sources_unpack() {
  local dir=$1 p dsc
  shift
  mkdir -p "$dir"
  for p in "$@"; do
    rm -rf "${dir:?}/$p"
    dsc=$(ls "$debian_cache/sources/${p}_${version[$p]#*:}"/*.dsc)
    dpkg-source --no-check -x "$dsc" "$dir/$p" >/dev/null
  done
  rm -f "$dir"/*.tar.* "$dir"/*.asc
}

# The cache folder of one set of libraries, NAME-<key>: the key names the
# sources' versions (the array "version", for the array "packages"), the
# Debian versions of the TOOLs that build them (a compiler's own --version
# says too little: the same for every Debian revision and every update of
# what is under it), and the FILEs, the scripts that build them, with this
# one. Sets "cache_out"; returns 0 when the build there has finished (its
# "done" stamp), 1 when it is still to be made.
debian_cache_folder() {
  local name=$1 tools=() key p
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do tools+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  key=$( {
    for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done
    dpkg-query -W -f '${Package} ${Version}\n' "${tools[@]}"
    cat "$@" "${BASH_SOURCE[0]}"
  } | sha256sum | cut -c1-16)
  cache_out=$debian_cache/$name-$key
  [ -f "$cache_out/done" ]
}
