# fish completion for tesvo.  Every option, one a line: the option as
# typed, what follows it ("file": a file name; "one": one of the words
# after it), and what it does.  The / forms are made from these.
set -g __tesvo_options \
    '-n||dry run: no file is written' \
    '-d||show each change as a diff' \
    '-t||keep the times of rewritten files' \
    '-w||every occurrence, not only whole identifiers' \
    '-c||each pair in every spelling' \
    '-s||the exit code tells the outcome' \
    '-q||quiet' \
    '-r||rename files and folders too' \
    '-e||FROM a pattern, TO a template' \
    '-y||durable: journal and files synced' \
    '-u||undo the last run here' \
    '-m=||the file mask' \
    '-x=||the names left out' \
    '-f=|file|the files listed in FILE' \
    '-p=|file|the pairs of TABLE' \
    '-j=||N threads' \
    '-o=|one text json|the output format' \
    '-k=|one code comments strings|the scopes where pairs count' \
    '-h||this help' \
    '-V||the version'

# The candidates for the token under the cursor, each with its
# description after a tab.
function __tesvo_complete
    set -l cur (commandline -ct)
    if string match -qr '^[-/].=' -- $cur
        set -l lead (string sub -l 3 -- $cur)
        set -l value (string sub -s 4 -- $cur)
        for entry in $__tesvo_options
            set -l parts (string split '|' -- $entry)
            string match -qi -- '-'(string sub -s 2 -l 1 -- $cur)'=' $parts[1]; or continue
            switch $parts[2]
                case file
                    for path in (__fish_complete_path $value)
                        printf '%s%s\n' $lead $path
                    end
                case 'one *'
                    for word in (string split ' ' -- $parts[2])[2..-1]
                        printf '%s%s\n' $lead $word
                    end
            end
        end
    else if string match -qr '^[-/]?$|^[-/][^=]*$' -- $cur
        set -l lead (string sub -l 1 -- $cur)
        test -n "$lead"; or set lead -
        for entry in $__tesvo_options
            set -l parts (string split '|' -- $entry)
            printf '%s%s\t%s\n' $lead (string sub -s 2 -- $parts[1]) $parts[3]
        end
    end
end

complete -c tesvo -c tesvo.exe -f -a '(__tesvo_complete)'
