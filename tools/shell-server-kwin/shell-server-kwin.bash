# bash completion for shell-server-kwin                        -*- shell-script -*-

_shell_server_kwin() {
    COMPREPLY=()
    # bash splits "127.0.0.1:14005" at the colon; the line split at blanks
    # keeps addresses whole.
    local -a words
    read -ra words <<<"${COMP_LINE:0:COMP_POINT}"
    [[ ${COMP_LINE:COMP_POINT-1:1} == [[:space:]] ]] && words+=("")
    local last=$((${#words[@]} - 1))
    local cur=${words[last]}
    # Values are typed, not chosen; the program takes no operands.
    [[ $last -ge 1 && ${words[last - 1]} == @(--listen|--rule-timeout) ]] && return 0
    [[ -z $cur || $cur == -* ]] || return 0
    local option
    for option in --listen --rule-timeout --help; do
        [[ $option == "$cur"* ]] && COMPREPLY+=("$option")
    done
    return 0
}
complete -F _shell_server_kwin shell-server-kwin
